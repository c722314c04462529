// The archive's disk file replaced as a whole (a creation over an existing archive, a stream loaded into
// it): the new content is written beside it under a side name and takes the name in one rename, so the
// name always opens, to the old archive or the new one; side files that a run which died left behind are
// removed the next time the archive is opened for writing.
#include "archive/filesystem/archive_replacement.h"

#include "archive/host/host_codepage.h"
#include "archive/host/host_files.h"
#include "archive/host/os_error.h"
#include "archive/host/side_files.h"
#include "archive/host/writer_lock.h"
#include "archive/pages/engine_trace.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <memory>
#include <vector>

namespace {

std::vector<std::u16string> PartsOf(const TArcHugeFile &host)
{
    std::vector<std::u16string> parts;
    for (size_t i = 0; i < host.PartCount(); ++i) {
        parts.push_back(host.PartFileName(i));
    }
    return parts;
}

bool Contains(const std::vector<std::u16string> &names, const std::u16string &name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

void DeleteAll(const std::vector<std::u16string> &names)
{
    for (const auto &name : names) {
        HostDeleteFile(name);
    }
}

// The further parts of the chain at FileName: they belong to nothing once another file has its name.
std::vector<std::u16string> FurtherParts(const std::u16string &FileName)
{
    std::vector<std::u16string> parts = ChainPartNames(FileName);
    parts.erase(parts.begin());
    return parts;
}

} // namespace

void FinishCreationBeside(TArcHugeFile &Host, const std::u16string &FileName, bool Keep)
{
    const std::vector<std::u16string> own = PartsOf(Host);
    const std::u16string side = Host.FileName();
    const std::vector<std::u16string> stale = FurtherParts(FileName);
    try {
        Host.Close(); // flushes every part to the disk
    } catch (const std::exception &) {
        // what could not be flushed is still in the files; the rename below decides
    }
    if (Keep && PutSideFileInPlace(side, FileName)) {
        for (const auto &name : stale) {
            if (!Contains(own, name)) {
                HostDeleteFile(name);
            }
        }
        return;
    }
    ArcTrace("TArchiveFileSystem.Destroy - the new archive does not replace " + Utf16ToUtf8(FileName));
    DeleteAll(own);
}

void ClearReplacementLeftovers(const TArcHugeFile &Host, const std::u16string &FileName)
{
    // The chain at the archive's name, and the chain being made beside it when this is a creation over it.
    std::vector<std::u16string> chain = PartsOf(Host);
    const std::vector<std::u16string> named = ChainPartNames(FileName);
    chain.insert(chain.end(), named.begin(), named.end());
    for (const auto &name : ClearSideFiles(FileName, chain)) {
        ArcTrace("TArchiveFileSystem.Create - removed the side file of an unfinished replacement: [" +
                 Utf16ToUtf8(name) + "]");
    }
    for (const auto &name : ClearStrayParts(FileName, chain)) {
        ArcTrace("TArchiveFileSystem.Create - removed a part file that the archive's chain no longer holds: [" +
                 Utf16ToUtf8(name) + "]");
    }
}

ArchiveWriterLock PutImageInPlace(TArcHugeFile &Host, const std::u16string &FileName, TStream &Stream)
{
    const std::u16string side = SideFileName(FileName);
    if (side.empty()) {
        throw Exception("TArchiveFileSystem.LoadFromStream - no free name beside " + Utf16ToUtf8(FileName));
    }
    std::vector<std::u16string> stale = FurtherParts(FileName);
    if (Host.FileName() != FileName) {
        const std::vector<std::u16string> own = PartsOf(Host);
        stale.insert(stale.end(), own.begin(), own.end());
    }
    Host.FlushBuffers();
    // The new file is held for writing before it takes the archive's name: a writer that waited for the
    // old one finds the new one taken.
    ArchiveWriterLock next;
    std::unique_ptr<TArcHugeFile> image;
    std::vector<std::u16string> written;
    try {
        next.Acquire(side, true, "TArchiveFileSystem.LoadFromStream");
        // The new content keeps what stands in front of the archive (a program) and its part size.
        if (Host.StubSize() == 0) {
            image = std::make_unique<TArcHugeFile>(side, false, false, false, Host.PartitionSize());
            if (!image->Open(true, false)) {
                throw Exception("TArchiveFileSystem.LoadFromStream - can not create " + Utf16ToUtf8(side));
            }
        } else {
            if (!Host.CopyFile(side)) {
                throw Exception("TArchiveFileSystem.LoadFromStream - can not copy " + Utf16ToUtf8(FileName));
            }
            image = std::make_unique<TArcHugeFile>(side, false, false, false, -1);
            if (!image->Open(false, false)) {
                throw Exception("TArchiveFileSystem.LoadFromStream - can not open " + Utf16ToUtf8(side));
            }
        }
        image->LoadFromStream(Stream);
        written = PartsOf(*image);
        image->Close(); // flushes every part to the disk
        image.reset();
    } catch (...) {
        written = image ? PartsOf(*image) : ChainPartNames(side);
        image.reset();
        written.push_back(side);
        DeleteAll(written);
        throw;
    }
    if (!PutSideFileInPlace(side, FileName)) {
        const int code = errno;
        DeleteAll(written);
        throw EOSError(code, "TArchiveFileSystem.LoadFromStream - " + HostErrorMessage(code));
    }
    for (const auto &name : stale) {
        if (!Contains(written, name)) {
            HostDeleteFile(name);
        }
    }
    return next;
}
