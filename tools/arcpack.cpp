// arcpack: makes, lists and changes a single-file archive, and appends one behind an executable.
// `arcpack --help` says how; the exit status follows tar's: 0 done, 1 done with entries skipped (or with
// damage, or with a change the disk did not confirm), 2 failed (nothing changed) or a wrong command line.

#include "archive/archive_file_system.h"
#include "archive/filesystem/pending_names.h"
#include "archive/host/host_codepage.h"
#include "archive/host/host_files.h"
#include "archive/host/part_file_chain.h"
#include "archive/host/writer_lock.h"
#include "archive/pages/password_header.h"
#include "archive/streams/arc_file_stream.h"
#include "archive/whole_archive.h"
#include "beside/standard_descriptors.h"
#include "platform/unique_fd.h"
#include "tools/arc_tool_open.h"
#include "tools/arc_tool_paths.h"
#include "tools/arc_tool_secret.h"
#include "tools/arc_tool_streams.h"
#include "tools/arcpack_pack.h"
#include "tools/tool_beside_file.h"
#include "tools/tool_cli.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <getopt.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kDone = 0;
constexpr int kSkipped = 1;
constexpr int kFailed = 2;

constexpr char kHelp[] = R"(Usage: arcpack COMMAND [OPTION]... ARGUMENT...
Makes, lists and changes a Quorvel archive: one file that holds a tree of folders and files.

Commands:
  create ARCHIVE FOLDER             pack FOLDER into ARCHIVE; an existing ARCHIVE is replaced only once
                                    the new one is complete
  list ARCHIVE                      every folder and file: size, "*" for a file with its own password,
                                    path
  add ARCHIVE FILE PATH             store FILE ("-": standard input) as PATH, replacing a stored file
  extract ARCHIVE PATH DEST         write the stored file PATH to DEST ("-": standard output)
  delete ARCHIVE PATH               remove a stored file or an empty folder
  append ARCHIVE EXECUTABLE OUTPUT  write EXECUTABLE with ARCHIVE behind it to OUTPUT

Options:
  -p, --password=SRC       the archive's password (create: encrypt the new archive with it; at
                           most 32 characters, the first half of which count: see below)
      --file-password=SRC  a file's own password (add, extract)
      --page-size=N        create: bytes per page, 544 to 16777216 (default 4096)
      --extent=N           create: pages per extent (default 8), a divisor of 8 * (page size - 32)
  -f, --force              create: replace an ARCHIVE that is not an archive (a part of another
                           archive's chain after its first is not one); extract, append: replace
                           an existing DEST or OUTPUT
  -q, --quiet              no progress line (it is shown only when standard error is a terminal)
  -h, --help               show this help and exit
  -V, --version            show the version and exit

SRC is env:NAME (a variable), file:PATH (the file's first line) or stdin (a line of standard input,
read without echo on a terminal, where create asks for it twice); a password never comes from the
command line, and an empty one is refused.

A new password (create's --password, add's --file-password) has at most 32 characters, and only the
first half of its characters key the archive or the file: the format has always done so, and the
archives that exist rely on it, so one made with "abcdef" opens with "abcXYZ". A password is as strong
as half of it: for the strength of 12 random characters choose 24 (32 give 16 that count).

Paths inside the archive take "/" or "\" between folders; names of the form NAME~XXXXXXXX.pending
(8 hex digits) are the archive's own, for changes in progress: add refuses such a PATH and create
skips such a file. A listed name that holds control characters (a line feed, a tab) or bytes which are
not UTF-8 shows each of them as \xHH, and extract, delete and arccat take the name in that form.

One writer at a time: add, delete and a create or append over an archive that another arcpack (or
program) is changing are refused with "archive in use", and change nothing.

Exit status: 0 done; 1 done, but some entries were skipped, the change left damage, the disk did not
confirm the change, or (list, extract) the archive is cut short, its chain of part files ending before
pages it holds in use (each named on standard error); 2 failed, with nothing changed (a change to an
archive that is cut short is refused), or the command line was wrong.
)";

struct Options {
    std::string password;
    std::string filePassword;
    int32_t pageSize = 4096;
    int32_t extent = 8;
    bool force = false;
    bool quiet = false;
};

// A wrong command line: the reason, and where help is.
class UsageError : public ToolError
{
public:
    using ToolError::ToolError;
};

std::u16string Disk(const std::string &path) { return Utf8ToUtf16Lossless(path); }

std::u16string Secret(const std::string &source, const std::string &what)
{
    return source.empty() ? std::u16string{} : Utf8ToUtf16(ReadSecret(source, what));
}

std::u16string NewSecret(const std::string &source, const std::string &what)
{
    return source.empty() ? std::u16string{} : Utf8ToUtf16(ReadNewSecret(source, what));
}

// A new password longer than its header holds is refused before anything is made, saying what is taken.
void RefuseLongPassword(const std::u16string &password, const std::string &what)
{
    if (!PasswordFits(password, false)) {
        throw ToolError("the " + what + " has " + std::to_string(password.size()) +
                        " characters; a password has at most " + std::to_string(kMaxPasswordLength));
    }
}

// An archive operand: a file, since it is read and written in place.
void RefuseDash(const std::string &archive)
{
    if (archive == "-") {
        throw UsageError("the archive must be a file (\"-\" is not: an archive is read and written in place)");
    }
}

void RefuseExisting(const std::string &path, const Options &options, const char *what)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        throw ToolError(std::string(what) + " " + path + " is a folder; give a file name");
    }
    if (!options.force) {
        throw ToolError(std::string(what) + " " + path + " exists; give --force to replace it");
    }
}

std::unique_ptr<TArchiveFileSystem> OpenArchive(const std::string &name, bool write, const std::u16string &password)
{
    RefuseDash(name);
    return OpenToolArchive(name, write, password);
}

std::string Listed(const std::u16string &path) { return ListedPath(path); }

// The change is in the archive's file once the engine is done with it; the flush that follows asks the
// disk to keep it. Empty when it does; otherwise what the archive holds and what the disk said, for a
// status that says the change was made but is not known to last.
std::string FlushChange(TArchiveFileSystem &arc, const std::string &archive)
{
    try {
        arc.FlushFileBuffers(0);
    } catch (const EOSError &e) {
        return "the change to " + archive + " is in place, but the disk did not confirm it: " + Reason(e.Code());
    }
    return {};
}

// Both of what a command left undone, either of which may be empty.
std::string Joined(const std::string &first, const std::string &second)
{
    return first.empty() ? second : second.empty() ? first : first + "; " + second;
}

// Done, with what the change left undone named on standard error.
int DoneWith(const std::string &damage)
{
    if (damage.empty()) {
        return kDone;
    }
    WriteAll(STDERR_FILENO, "arcpack: " + damage + "\n", "standard error");
    return kSkipped;
}

void ListFolder(TArchiveFileSystem &arc, const std::u16string &folder, StdoutWriter &out)
{
    TSearchRec rec;
    std::vector<std::u16string> subfolders;
    for (int32_t r = arc.FindFirst(folder + u"\\*.*", faAnyFile, rec); r == 0; r = arc.FindNext(rec)) {
        // The content of a change that failed, under its pending name until the next writer removes it:
        // not a file anybody stored.
        if ((rec.Attr & faDirectory) == 0 && IsPendingStoredName(rec.Name)) {
            continue;
        }
        const std::u16string path = (folder == u"\\" ? u"" : folder) + u"\\" + rec.Name;
        if ((rec.Attr & faDirectory) != 0) {
            out.Add("<DIR>\t\t" + Listed(path) + "\n");
            // A name that no path reaches (an old archive's "..", say) is shown but not walked into: its path
            // would list a folder already on the way, for ever.
            if (IsPlainElementName(rec.Name)) {
                subfolders.push_back(path);
            }
        } else {
            out.Add(std::to_string(rec.Size) + (arc.IsFileEncrypted(path) ? "\t*\t" : "\t\t") + Listed(path) + "\n");
        }
    }
    arc.FindClose(rec);
    for (const auto &sub : subfolders) {
        ListFolder(arc, sub, out);
    }
}

// A file's own password, when it has one, decides; otherwise the archive's.
std::unique_ptr<TArcFileStream> OpenStored(TArchiveFileSystem &arc, const std::u16string &path,
                                           const std::string &typed, const std::u16string &filePassword)
{
    try {
        return std::make_unique<TArcFileStream>(&arc, path, 0, filePassword.empty() ? arc.Password() : filePassword,
                                                std::u16string{}, std::u16string{}, arcNone);
    } catch (const Exception &e) {
        if (arc.IsFileEncrypted(path)) {
            throw ToolError("cannot open " + typed + ": it has its own password; give it with --file-password SRC" +
                            (filePassword.empty() ? "" : " (the one given is wrong)"));
        }
        throw ToolError("cannot open " + typed + ": " + e.what());
    }
}

std::u16string ExistingFile(TArchiveFileSystem &arc, const std::string &archive, const std::string &typed)
{
    const std::u16string path = FindStoredPath(arc, typed);
    if (arc.DirectoryExists(path)) {
        throw ToolError(typed + " is a folder in " + archive + "; give the path of a file");
    }
    if (!arc.FileExists(path)) {
        throw ToolError("there is no " + typed + " in " + archive + " (arcpack list shows what it holds)");
    }
    return path;
}

// Empty when done; otherwise that the output is in place but the disk did not confirm it.
std::string Extract(TArchiveFileSystem &arc, const std::string &archive, const std::string &typed,
                    const std::string &dest, const std::u16string &filePassword, const Options &options)
{
    const std::u16string path = ExistingFile(arc, archive, typed);
    ProgressLine progress(options.quiet);
    progress.SetTotal(0, arc.FileSizeOf(path));
    auto count = [&progress](int64_t n) { progress.Add(0, n); };
    if (dest == "-") {
        auto stream = OpenStored(arc, path, typed, filePassword);
        OutputFdStream out(STDOUT_FILENO, "standard output", count);
        stream->SaveToStream(out);
        return {};
    }
    SweepDeadParts(dest);
    RefuseExisting(dest, options, "the output");
    ToolBesideFile part(dest, ToolBesideFile::Kind::Unnamed);
    {
        auto stream = OpenStored(arc, path, typed, filePassword);
        OutputFdStream out(part.Handle(), dest, count);
        stream->SaveToStream(out);
    }
    progress.Clear();
    part.Sync(NewFileMode());
    return part.Commit(options.force);
}

// Folders on the way to `target` that do not exist yet are made, and taken away again if the store fails.
// Empty when done; what the store left undone when the file is in but the room of the one it replaced is
// not free yet.
std::string Add(TArchiveFileSystem &arc, const std::string &archive, const std::string &source,
                const std::string &typed, const std::u16string &filePassword, const Options &options)
{
    if (typed.empty() || typed.back() == '/' || typed.back() == '\\') {
        throw ToolError("the path " + typed + " names no file; give the stored file's own name (e.g. " + typed +
                        (typed.empty() || typed.back() == '/' || typed.back() == '\\' ? "" : "/") + "name)");
    }
    const std::u16string target = ToolArchivePath(typed);
    if (!IsStorablePath(target)) {
        throw ToolError("cannot store a file as " + typed + ": \".\", \"..\" and empty names are refused");
    }
    if (IsPendingStoredPath(target)) {
        throw ToolError("cannot store a file as " + typed + ": " + kPendingNamesRefused);
    }
    if (arc.DirectoryExists(target)) {
        throw ToolError(typed + " is a folder in the archive; give the stored file's own name");
    }
    int fd = -1;
    UniqueFd owned; // every descriptor but standard input itself
    if (source == "-") {
        fd = SeekableStdin();
        if (fd != STDIN_FILENO) {
            owned.reset(fd);
        }
    } else {
        owned.reset(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        fd = owned.get();
        struct stat st {};
        if (!owned || ::fstat(fd, &st) != 0) {
            throw ToolError("cannot read " + source + ": " + Reason(errno));
        }
        if (!S_ISREG(st.st_mode)) {
            throw ToolError("cannot store " + source + ": it is not a file");
        }
    }
    // A stored file whose name the archive takes for the typed one (letter case aside) is replaced, and
    // the user is told which: never a silent replacement of a file of another name.
    std::u16string replaced = arc.StoredPathOf(target);
    if (replaced == target) {
        replaced.clear();
    }
    std::vector<std::u16string> made;
    std::string damage;
    try {
        for (size_t cut = target.find(u'\\', 1); cut != std::u16string::npos; cut = target.find(u'\\', cut + 1)) {
            const std::u16string folder = target.substr(0, cut);
            if (!arc.DirectoryExists(folder)) {
                if (arc.FileExists(folder) || !arc.CreateDir(folder)) {
                    throw ToolError("cannot make the folder " + Listed(folder) + " in the archive");
                }
                made.push_back(folder);
            }
        }
        ProgressLine progress(options.quiet);
        InputFdStream input(fd, source == "-" ? "standard input" : source,
                            [&progress](int64_t n) { progress.Add(0, n); });
        progress.SetTotal(0, input.GetSize());
        // The engine gives the file its name only once it is whole: a store that fails leaves the name
        // as it was, an older file of that name included, so nothing is deleted here.
        try {
            TArcFileStream stream(&arc, target, kArcModeCreate, filePassword, {}, {}, arcNone);
            stream.LoadFromStream(input);
            stream.Close();
        } catch (const EChangedWithDamage &e) {
            damage = typed + " was stored in " + archive + ", but the room of the file it replaced could not be " +
                "given back (" + e.Reason() + "); the next add or delete on it gives it back";
        } catch (const Exception &e) {
            throw ToolError("cannot store " + typed + " in the archive: " + WriteFailureReason(e));
        }
        progress.Clear();
    } catch (...) {
        for (auto it = made.rbegin(); it != made.rend(); ++it) {
            arc.RemoveDir(*it);
        }
        throw;
    }
    if (!replaced.empty()) {
        try {
            WriteAll(STDERR_FILENO,
                     "arcpack: " + typed + " replaced the stored file " + Listed(replaced) +
                         ", whose name the archive takes as the same (names that differ only in letter case are "
                         "one name in an archive)\n",
                     "standard error");
        } catch (const ToolError &) {
            // the file is stored; a note that cannot be shown changes nothing
        }
    }
    return damage;
}

// Empty when done; what the deletion left undone when the file is gone but its room is not free yet.
std::string Delete(TArchiveFileSystem &arc, const std::string &archive, const std::string &typed)
{
    const std::u16string path = FindStoredPath(arc, typed);
    // A folder is found by FileExists too: it is asked for first.
    if (arc.DirectoryExists(path)) {
        if (!arc.IsFolderEmpty(path)) {
            throw ToolError("cannot delete the folder " + typed + ": it is not empty");
        }
        if (!arc.RemoveDir(path)) {
            throw ToolError("cannot delete the folder " + typed + " from " + archive);
        }
    } else if (arc.FileExists(path)) {
        try {
            if (!arc.DeleteFile(path)) {
                throw ToolError("cannot delete " + typed + " from " + archive);
            }
        } catch (const EDeletedWithDamage &e) {
            return typed + " was deleted from " + archive + ", but its room could not be given back (" + e.Reason() +
                "); the next add or delete on it gives it back";
        }
    } else {
        throw ToolError("there is no " + typed + " in " + archive + " (arcpack list shows what it holds)");
    }
    return {};
}

// The output is read back the way the program reads its own archive: found right behind the executable,
// with every byte of the source.
void VerifyAppended(TArcHugeFile &source, const std::string &output, const std::string &shown, int64_t stubSize)
{
    TArcHugeFile appended(Disk(output), true, false, false, -1);
    if (!appended.Open(false, false) || appended.StubSize() != stubSize) {
        throw ToolError("the archive appended to " + shown +
                        " is not the one found there (does the executable already carry one?)");
    }
    if (appended.GetSize() != source.GetSize()) {
        throw ToolError("the archive appended to " + shown + " does not read back whole");
    }
    constexpr int32_t kPiece = 512 * 1024;
    std::vector<char> want(kPiece);
    std::vector<char> got(kPiece);
    source.Seek(0, soBeginning);
    appended.Seek(0, soBeginning);
    for (int64_t done = 0; done < source.GetSize();) {
        const auto n = static_cast<int32_t>(std::min<int64_t>(kPiece, source.GetSize() - done));
        if (source.Read(want.data(), n) != n || appended.Read(got.data(), n) != n ||
            !std::equal(want.begin(), want.begin() + n, got.begin())) {
            throw ToolError("the archive appended to " + shown + " does not read back whole");
        }
        done += n;
    }
}

// Empty when done; otherwise that the output is in place but the disk did not confirm it.
std::string AppendBehind(const std::string &archive, const std::string &executable, const std::string &output,
                         const Options &options)
{
    RefuseDash(archive);
    if (executable == "-" || output == "-") {
        throw UsageError("the executable and the output must be files (the output is read back to check it)");
    }
    struct stat exe {};
    if (::stat(executable.c_str(), &exe) != 0) {
        throw ToolError("cannot read " + executable + ": " + Reason(errno));
    }
    struct stat arcStat {};
    if (::stat(archive.c_str(), &arcStat) != 0) {
        throw ToolError("cannot open " + archive + ": " + Reason(errno));
    }
    RefuseOtherThanFile(archive, arcStat);
    struct stat out {};
    if (::stat(output.c_str(), &out) == 0 &&
        ((out.st_dev == exe.st_dev && out.st_ino == exe.st_ino) ||
         (out.st_dev == arcStat.st_dev && out.st_ino == arcStat.st_ino))) {
        throw ToolError("the output must be a new file, not " + output);
    }
    SweepDeadParts(output);
    RefuseExisting(output, options, "the output");
    // Its pages are copied and read back as they are on the disk: a writer at work on it meanwhile would
    // leave a copy of no state the archive ever had.
    ArchiveReaderLock reading;
    try {
        reading.Acquire(Disk(archive), "arcpack append");
    } catch (const EArchiveInUse &) {
        throw ToolError("cannot read " + archive + ": archive in use by another process");
    } catch (const EOSError &e) {
        throw ToolError("cannot open " + archive + ": " + Reason(e.Code()));
    }
    TArcHugeFile source(Disk(archive), true, false, false, -1);
    OpenToolChain(source, archive);
    const auto stubSize = static_cast<int64_t>(exe.st_size);
    // The part header written in front of the data keeps the archive's part size, which must hold the
    // executable too, or the pages past it cannot be found.
    if (stubSize + kPartHeaderSize + source.GetSize() > source.PartitionSize()) {
        throw ToolError("the part size of " + archive + " (" + std::to_string(source.PartitionSize()) +
                        " bytes) is too small to hold " + executable + " and the archive");
    }
    // An output that is an archive at work elsewhere is not replaced under its writer.
    ArchiveWriterLock held;
    if (options.force && TakeIfArchiveFile(held, output) == ArchiveWriterLock::Outcome::InUse) {
        throw ToolError("cannot replace " + output + ": archive in use by another process; it was left as it is");
    }
    ProgressLine progress(options.quiet);
    progress.SetTotal(0, stubSize + source.GetSize());
    ToolBesideFile part(output, ToolBesideFile::Kind::Unnamed);
    {
        const UniqueFd in(::open(executable.c_str(), O_RDONLY | O_CLOEXEC));
        if (!in) {
            throw ToolError("cannot read " + executable + ": " + Reason(errno));
        }
        OutputFdStream stream(part.Handle(), output, [&progress](int64_t n) { progress.Add(0, n); });
        InputFdStream stub(in.get(), executable);
        stream.CopyFrom(stub, 0);
        source.SaveToStream(stream);
    }
    progress.Clear();
    part.Sync(exe.st_mode & 07777);
    VerifyAppended(source, part.Path(), output, stubSize);
    return part.Commit(options.force);
}

void NeedOperands(const std::string &command, const std::vector<std::string> &operands, size_t count, const char *shape)
{
    if (operands.size() != count) {
        throw UsageError(command + " takes " + shape + " (" + std::to_string(operands.size()) + " given)");
    }
}

int Run(const std::string &command, const std::vector<std::string> &operands, const Options &options)
{
    // Both may come from stdin: the archive password is the first line, the file password the second.
    if ((options.password == "stdin" || options.filePassword == "stdin") && command == "add" && operands.size() > 1 &&
        operands[1] == "-") {
        throw UsageError("standard input cannot give both the file to add and a password");
    }
    if (command == "create") {
        NeedOperands(command, operands, 2, "ARCHIVE FOLDER");
        RefuseDash(operands[0]);
        PackRequest request{operands[0],      operands[1],    NewSecret(options.password, "archive password"),
                            options.pageSize, options.extent, options.force};
        RefuseLongPassword(request.password, "archive password");
        ProgressLine progress(options.quiet);
        return PackFolder(request, progress) > 0 ? kSkipped : kDone;
    }
    if (command == "list") {
        NeedOperands(command, operands, 1, "ARCHIVE");
        auto arc = OpenArchive(operands[0], false, Secret(options.password, "archive password"));
        StdoutWriter out;
        ListFolder(*arc, u"\\", out);
        out.Flush();
        return DoneWith(CutShortNote(*arc, operands[0]));
    }
    if (command == "add") {
        NeedOperands(command, operands, 3, "ARCHIVE FILE PATH");
        const std::u16string password = Secret(options.password, "archive password");
        const std::u16string filePassword = Secret(options.filePassword, "file password");
        RefuseLongPassword(filePassword, "file password");
        auto arc = OpenArchive(operands[0], true, password);
        SweepDeadParts(operands[0]);
        const std::string damage = Add(*arc, operands[0], operands[1], operands[2], filePassword, options);
        return DoneWith(Joined(damage, FlushChange(*arc, operands[0])));
    }
    if (command == "extract") {
        NeedOperands(command, operands, 3, "ARCHIVE PATH DEST");
        const std::u16string password = Secret(options.password, "archive password");
        const std::u16string filePassword = Secret(options.filePassword, "file password");
        auto arc = OpenArchive(operands[0], false, password);
        const std::string cutShort = CutShortNote(*arc, operands[0]);
        try {
            return DoneWith(
                Joined(cutShort, Extract(*arc, operands[0], operands[1], operands[2], filePassword, options)));
        } catch (const ToolError &e) {
            throw ToolError(Joined(e.what(), cutShort));
        }
    }
    if (command == "delete") {
        NeedOperands(command, operands, 2, "ARCHIVE PATH");
        auto arc = OpenArchive(operands[0], true, Secret(options.password, "archive password"));
        SweepDeadParts(operands[0]);
        const std::string damage = Delete(*arc, operands[0], operands[1]);
        return DoneWith(Joined(damage, FlushChange(*arc, operands[0])));
    }
    if (command == "append") {
        NeedOperands(command, operands, 3, "ARCHIVE EXECUTABLE OUTPUT");
        return DoneWith(AppendBehind(operands[0], operands[1], operands[2], options));
    }
    throw UsageError("unknown command '" + command + "' (create, list, add, extract, delete or append)");
}

int32_t NumberOption(const char *name, const char *text, long long min, long long max)
{
    const auto value = ParseNumber(text, min, max);
    if (!value) {
        throw UsageError(std::string("--") + name + " takes a whole number from " + std::to_string(min) + " to " +
                         std::to_string(max) + ", not '" + text + "'");
    }
    return static_cast<int32_t>(*value);
}

} // namespace

int main(int argc, char **argv)
{
    // Before anything is opened: a closed standard stream must not become the first file's number.
    if (!OpenStandardDescriptors())
        return kFailed;
    enum { kFilePassword = 256, kPageSize, kExtent };
    static const option kLong[] = {
        {"password", required_argument, nullptr, 'p'},
        {"file-password", required_argument, nullptr, kFilePassword},
        {"page-size", required_argument, nullptr, kPageSize},
        {"extent", required_argument, nullptr, kExtent},
        {"force", no_argument, nullptr, 'f'},
        {"quiet", no_argument, nullptr, 'q'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    Options options;
    try {
        opterr = 0;
        int c = 0;
        while ((c = getopt_long(argc, argv, ":p:fqhV", kLong, nullptr)) != -1) {
            switch (c) {
            case 'p':
                options.password = optarg;
                break;
            case kFilePassword:
                options.filePassword = optarg;
                break;
            case kPageSize:
                options.pageSize = NumberOption("page-size", optarg, kMinPageSize, kMaxPageSize);
                break;
            case kExtent:
                options.extent = NumberOption("extent", optarg, 1, 1 << 20);
                break;
            case 'f':
                options.force = true;
                break;
            case 'q':
                options.quiet = true;
                break;
            case 'h':
                return PrintHelp("arcpack", kHelp) ? kDone : kFailed;
            case 'V':
                return PrintVersion("arcpack") ? kDone : kFailed;
            case ':':
                throw UsageError(std::string("option '") + argv[optind - 1] + "' needs a value");
            default:
                throw UsageError("unknown option '" + RefusedOption(argv) + "'");
            }
        }
        if ((int64_t{8} * (options.pageSize - kPageHeaderSize)) % options.extent != 0) {
            throw UsageError("--extent must divide 8 * (page size - 32) = " +
                             std::to_string(int64_t{8} * (options.pageSize - kPageHeaderSize)));
        }
        if (optind >= argc) {
            throw UsageError("no command given");
        }
        const std::string command = argv[optind];
        return Run(command, std::vector<std::string>(argv + optind + 1, argv + argc), options);
    } catch (const UsageError &e) {
        return UsageFailure("arcpack", e.what());
    } catch (const std::exception &e) {
        try {
            WriteAll(STDERR_FILENO, std::string("arcpack: ") + e.what() + "\n", "standard error");
        } catch (const ToolError &) {}
        return kFailed;
    }
}
