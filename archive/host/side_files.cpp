/*
 * Replaces whole disk files by way of a side file and a rename, and clears what interrupted runs
 * left in the folder. TSideFileStream locks the target, passes reads and writes to the side file,
 * and on Commit seals it and puts it over the target. ClearStrayParts sorts the folder's entries
 * by name, reads their first bytes with KindOf, and asks ChainPartNames which parts belong to
 * other archives before it deletes one.
 */
#include "archive/host/side_files.h"

#include "archive/host/format_signatures.h"
#include "archive/host/host_codepage.h"
#include "archive/host/host_files.h"
#include "archive/host/part_file_chain.h"
#include "beside/beside_file.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

std::u16string FolderOf(const std::u16string &path)
{
    const std::u16string folder = ExtractFilePath(path);
    // A bare name has no folder part, and an empty path would open no directory.
    return folder.empty() ? std::u16string(u"./") : folder;
}

// A file that no process holds: an exclusive lock is granted at once.
bool NobodyHolds(const std::u16string &path)
{
    // A file that cannot be opened at all also counts as held, so ClearStrayParts leaves it alone.
    const int handle = HostOpen(path, HostAccess::Read, HostLock::Sole, HostCreate::OpenExisting);
    if (handle < 0) {
        return false;
    }
    HostClose(handle);
    return true;
}

[[noreturn]] void RaiseWrite(const std::string &what, int code)
{
    throw EWriteError(what + ": " + HostErrorMessage(code));
}

} // namespace

std::u16string SideFileName(const std::u16string &FileName)
{
    return Utf8ToUtf16(BesideNameFor(NativePathOf(FileName)));
}

bool IsSideFileOf(const std::u16string &FileName, const std::u16string &Candidate)
{
    return IsBesideNameOf(NativePathOf(FileName), NativePathOf(Candidate));
}

bool FlushFileToDisk(const std::u16string &FileName)
{
    const int handle = HostOpen(FileName, HostAccess::Read, HostLock::Shared, HostCreate::OpenExisting);
    if (handle < 0) {
        return false;
    }
    const bool flushed = HostSync(handle);
    HostClose(handle);
    return flushed;
}

bool PutSideFileInPlace(const std::u16string &Side, const std::u16string &FileName)
{
    if (!HostReplaceFile(Side, FileName)) {
        return false;
    }
    // The rename itself is on the disk only once the folder is; a failure here leaves it done in memory.
    HostFlushFolder(FolderOf(FileName));
    return true;
}

std::vector<std::u16string> ClearSideFiles(const std::u16string &FileName, const std::vector<std::u16string> &Keep)
{
    std::vector<std::string> keep;
    for (const auto &path : Keep) {
        keep.push_back(NativePathOf(path));
    }
    std::vector<std::u16string> removed;
    for (const auto &path : SweepDeadBesideOf(NativePathOf(FileName), keep)) {
        removed.push_back(Utf8ToUtf16(path));
    }
    return removed;
}

namespace {

enum class PartKind { Other, First, Further };

// What a file beside the archive is: the first part of a chain (a part header with an archive behind
// it), a further part (a part header alone, or the start of one that a growth that died left, down to
// an empty file), or something else.
PartKind KindOf(const std::u16string &path)
{
    const int handle = HostOpen(path, HostAccess::Read, HostLock::Shared, HostCreate::OpenExisting);
    // A file held exclusively fails to open here and becomes Other, so ClearStrayParts does not
    // delete it.
    if (handle < 0) {
        return PartKind::Other;
    }
    unsigned char probe[kPartHeaderSize + 8] = {};
    uint32_t done = 0;
    const bool read = HostRead(handle, probe, sizeof probe, done);
    HostClose(handle);
    if (!read) {
        return PartKind::Other;
    }
    if (done < kPartHeaderSize) {
        // Only the bytes that exist are compared: a 5-byte file must match the signature's first 5
        // bytes, and an empty file compares 0 bytes, which memcmp calls equal, so it is Further.
        const size_t n = std::min<size_t>(done, 8);
        return std::memcmp(probe, kPartSignature, n) == 0 ? PartKind::Further : PartKind::Other;
    }
    if (!HasSignature(probe, kPartSignature)) {
        return PartKind::Other;
    }
    // First needs the whole probe: a file that ends 3 bytes after its part header is Further,
    // whatever those bytes are.
    return done == sizeof probe && HasSignature(probe + kPartHeaderSize, kArchiveHeaderSignature) ? PartKind::First
                                                                                                  : PartKind::Further;
}

} // namespace

std::vector<std::u16string> ClearStrayParts(const std::u16string &FileName, const std::vector<std::u16string> &Chain)
{
    std::vector<std::u16string> removed;
    DIR *listing = ::opendir(NativePathOf(FolderOf(FileName)).c_str());
    if (listing == nullptr) {
        return removed;
    }
    std::vector<std::u16string> candidates;
    std::vector<std::u16string> others;
    while (const dirent *entry = ::readdir(listing)) {
        // The prefix comes from ExtractFilePath, not FolderOf: with "./" in front, no path would
        // match a bare FileName.
        const std::u16string path = ExtractFilePath(FileName) + Utf8ToUtf16(entry->d_name);
        // For "a/data.arc", "a/data.arc2" passes and "a/data.arc2b" goes to the others. The size
        // test demands at least one digit, since all_of is true on an empty range.
        if (path.size() > FileName.size() && path.compare(0, FileName.size(), FileName) == 0 &&
            std::all_of(path.begin() + static_cast<ptrdiff_t>(FileName.size()), path.end(), IsDigit)) {
            if (std::find(Chain.begin(), Chain.end(), path) == Chain.end()) {
                candidates.push_back(path);
            }
        } else if (path != FileName) {
            others.push_back(path);
        }
    }
    ::closedir(listing);
    if (candidates.empty()) {
        return removed;
    }
    // A part that another archive's chain in the folder names is that archive's.
    std::vector<std::u16string> claimed;
    for (const auto &path : others) {
        if (KindOf(path) == PartKind::First) {
            const auto parts = ChainPartNames(path);
            claimed.insert(claimed.end(), parts.begin(), parts.end());
        }
    }
    // A candidate can be an archive in its own right: if "data.arc2" is one, its part "data.arc21"
    // also looks like a part of "data.arc" and has to be claimed here.
    for (const auto &path : candidates) {
        if (KindOf(path) == PartKind::First) {
            const auto parts = ChainPartNames(path);
            claimed.insert(claimed.end(), parts.begin(), parts.end());
        }
    }
    for (const auto &path : candidates) {
        // Deletion comes last in the chain of tests, so it is tried only on an unclaimed, free
        // further part, and a file is listed only when its deletion succeeded.
        if (std::find(claimed.begin(), claimed.end(), path) == claimed.end() && KindOf(path) == PartKind::Further &&
            NobodyHolds(path) && HostDeleteFile(path)) {
            removed.push_back(path);
        }
    }
    return removed;
}

std::vector<std::u16string> ChainPartNames(const std::u16string &FileName)
{
    std::vector<std::u16string> names;
    try {
        // A part from the middle of another archive's chain heads no chain of its own: the parts after it
        // are that archive's.
        TArcHugeFile chain(FileName, true, false, false, -1);
        if (chain.Open(false, false) && chain.BeginsAnArchive()) {
            for (size_t i = 0; i < chain.PartCount(); ++i) {
                names.push_back(chain.PartFileName(i));
            }
        }
    } catch (const std::exception &) {
        // Names gathered before the failure are dropped, so the caller gets FileName alone and not
        // a piece of a chain.
        names.clear();
    }
    if (names.empty()) {
        names.push_back(FileName);
    }
    return names;
}

TSideFileStream::TSideFileStream(const std::u16string &Target) : FTarget(Target)
{
    // A target this process cannot open for writing has no writer of ours at work on it.
    struct stat target {};
    const bool exists = ::stat(NativePathOf(FTarget).c_str(), &target) == 0;
    // The lock comes before the side file, so a refused stream creates none. Only InUse stops the
    // construction; after Failed it goes on without the lock.
    if (exists && S_ISREG(target.st_mode) && FTargetLock.Take(FTarget, false) == ArchiveWriterLock::Outcome::InUse) {
        throw EArchiveInUse("Cannot create file \"" + Utf16ToUtf8(FTarget) + "\". archive in use by another process");
    }
    if (const int error = FSideFile.Open(NativePathOf(FTarget), BesideFile::Kind::Named, 0666); error != 0) {
        throw EFOpenError("Cannot create file \"" + Utf16ToUtf8(FTarget) + "\". " + HostErrorMessage(error));
    }
    FSide = Utf8ToUtf16(FSideFile.Path());
    FHandle = FSideFile.Handle();
    // The mask drops the file type bits, so 0100644 becomes 0644. Unlike a mode given at creation,
    // one set by fchmod is not cut by the umask.
    if (exists) {
        ::fchmod(FHandle, target.st_mode & 07777);
    }
}

// Members are destroyed in reverse order of declaration, so an uncommitted side file is dropped
// while FTargetLock is still there.
TSideFileStream::~TSideFileStream() = default;

int64_t TSideFileStream::Read(void *Buffer, int64_t Count)
{
    uint32_t done = 0;
    // A negative count becomes 0 and a large one is cut to 2147483647, so a 3 GiB request needs
    // more than one call.
    const auto count = static_cast<uint32_t>(std::clamp<int64_t>(Count, 0, INT32_MAX));
    return HostRead(FHandle, Buffer, count, done) ? done : 0;
}

int64_t TSideFileStream::Write(const void *Buffer, int64_t Count)
{
    uint32_t done = 0;
    const auto count = static_cast<uint32_t>(std::clamp<int64_t>(Count, 0, INT32_MAX));
    HostWrite(FHandle, Buffer, count, done);
    return done;
}

int64_t TSideFileStream::Seek(int64_t Offset, TSeekOrigin Origin)
{
    switch (Origin) {
    case soBeginning:
        return HostSeek(FHandle, Offset, HostOrigin::Begin);
    case soCurrent:
        return HostSeek(FHandle, Offset, HostOrigin::Current);
    case soEnd:
        return HostSeek(FHandle, Offset, HostOrigin::End);
    }
    errno = EINVAL;
    return -1;
}

void TSideFileStream::SetSize(int64_t NewSize)
{
    // The file is cut at the current position, so the position is moved there and then put back,
    // but not past the new end: from 100, a new size of 40 leaves it at 40, and 500 leaves it at
    // 100.
    const int64_t position = Seek(0, soCurrent);
    Seek(NewSize, soBeginning);
    if (!HostTruncateHere(FHandle)) {
        RaiseWrite("Cannot set the size of \"" + Utf16ToUtf8(FTarget) + "\"", errno);
    }
    Seek(std::min(position, NewSize), soBeginning);
}

void TSideFileStream::Commit()
{
    if (const int error = FSideFile.Seal(); error != 0) {
        RaiseWrite("Cannot flush \"" + Utf16ToUtf8(FTarget) + "\"", error);
    }
    const int error = FSideFile.Commit(true);
    // The handle is forgotten whatever the result, so the stream cannot be read or written after
    // this.
    FHandle = -1;
    // Committed() separates two failures: false means the new file did not take the name, true
    // that it did and only the confirmation from the disk is lacking.
    if (error != 0 && !FSideFile.Committed()) {
        RaiseWrite("Cannot put the new \"" + Utf16ToUtf8(FTarget) + "\" in place", error);
    }
    if (error != 0) {
        RaiseWrite("The new \"" + Utf16ToUtf8(FTarget) + "\" is in place, but the disk did not confirm it", error);
    }
}
