#include "tools/arc_tool_open.h"

#include "archive/archive_file_system.h"
#include "archive/host/host_codepage.h"
#include "archive/host/os_error.h"
#include "archive/host/part_file_chain.h"
#include "archive/host/writer_lock.h"
#include "archive/whole_archive.h"
#include "platform/unique_fd.h"
#include "tools/tool_cli.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

namespace {

ToolError InUse(const std::string &name, bool write)
{
    return write ? ToolError("cannot change " + name + ": archive in use by another process; it was left as it is")
                 : ToolError("cannot read " + name + ": archive in use by another process");
}

} // namespace

// An archive is read and written in place, so a pipe, socket or device is refused before anything opens
// it for reading: such an opening could wait for ever for a writer at the other end.
void RefuseOtherThanFile(const std::string &name, const struct stat &st)
{
    if (!S_ISREG(st.st_mode)) {
        throw ToolError(name + " is " + KindOfOther(st.st_mode) + ", not an archive");
    }
}

void OpenToolChain(TArcHugeFile &chain, const std::string &name)
{
    int refused = 0;
    std::string part; // a part past the first that breaks the chain is named
    try {
        if (chain.Open(false, false)) {
            return;
        }
        refused = chain.OpenError();
        part = chain.BrokenPartWords();
    } catch (const Exception &) {
        // a header that makes no chain: no archive
    }
    if (refused != 0) {
        throw ToolError("cannot open " + name + ": " + (part.empty() ? "" : part + ": ") + Reason(refused));
    }
    if (!part.empty()) {
        throw ToolError(name + " is damaged: " + part + " " + chain.PartDamage());
    }
    throw ToolError(name + " is not an archive (or its header is damaged)");
}

std::unique_ptr<TArchiveFileSystem> OpenToolArchive(const std::string &name, bool write, const std::u16string &password)
{
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0) {
        throw ToolError("cannot open " + name + ": " + Reason(errno));
    }
    RefuseOtherThanFile(name, st);
    // A file the system will not open says why, and one that another process holds without sharing says
    // so, before its content is judged.
    {
        const UniqueFd fd(::open(name.c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        if (!fd) {
            throw ToolError("cannot open " + name + (write ? " for writing: " : ": ") + Reason(errno));
        }
        if (::fstat(fd.get(), &st) != 0) {
            throw ToolError("cannot open " + name + ": " + Reason(errno));
        }
        RefuseOtherThanFile(name, st);
        if (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
            throw InUse(name, write);
        }
    }
    const std::u16string disk = Utf8ToUtf16Lossless(name);
    // The whole chain of part files must open.
    {
        TArcHugeFile chain(disk, true, false, false, -1);
        OpenToolChain(chain, name);
    }
    try {
        if (password.empty() && IsSingleFileEncrypted(disk)) {
            throw ToolError(name + " is encrypted: give its password with --password SRC");
        }
    } catch (const EOSError &e) {
        throw ToolError("cannot open " + name + ": " + Reason(e.Code()));
    }
    try {
        // Read from disk page run by page run: memory stays small whatever the size of the archive.
        return std::make_unique<TArchiveFileSystem>(disk, write ? 2 : 0, false, password, std::u16string{},
                                                    std::u16string{}, arcNone, 4096, 8, -1);
    } catch (const EArchiveInUse &) {
        throw InUse(name, write);
    } catch (const EArchiveCutShort &e) {
        throw ToolError((write ? "cannot change " : "cannot read ") + name + ": it is cut short: " + e.Where() +
                        (write ? "; it was left as it is" : ""));
    } catch (const EOSError &e) {
        throw ToolError("cannot open " + name + (write ? " for writing: " : ": ") + Reason(e.Code()));
    } catch (const Exception &e) {
        if (std::string(e.what()).find("invalid password") != std::string::npos) {
            throw ToolError("wrong password for " + name);
        }
        throw ToolError("cannot open " + name + ": " + e.what());
    }
}

std::string CutShortNote(const TArchiveFileSystem &arc, const std::string &name)
{
    if (arc.CutShort().empty()) {
        return {};
    }
    return name + " is cut short: " + arc.CutShort() + "; what is stored past its end cannot be read";
}
