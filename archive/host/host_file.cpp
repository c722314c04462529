/*
 * Gives a disk file and an in-memory file the same set of positioned reads, writes and size
 * changes. The base class builds whole-buffer transfers and copying on Read, Write and Seek. The
 * disk file keeps two things in step with its handle: FAt, the position if known (-1 if not),
 * which saves system calls, and FDirty, which tells whether a sync is owed. The memory file may
 * hold just the part of a file from FBase on; callers still pass offsets of the whole file, and
 * FBase is taken off or added at the border.
 */
#include "archive/host/host_file.h"

#include "archive/host/host_codepage.h"
#include "archive/host/host_files.h"
#include "archive/host/os_error.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

TArcAbstractFile::TArcAbstractFile(std::u16string FileName, bool bReadOnly, bool bExclusive)
    : FFileName(std::move(FileName)), FExclusive(bExclusive), FReadOnly(bReadOnly)
{}

// Measures by seeking to the end, then puts the position back where it was.
int64_t TArcAbstractFile::GetSize()
{
    const int64_t position = Seek(0, soCurrent);
    const int64_t size = Seek(0, soEnd);
    Seek(position, soBeginning);
    return size;
}

void TArcAbstractFile::ReadBuffer(void *Buffer, int32_t Count)
{
    if (Count != 0 && Read(Buffer, Count) != Count) {
        throw Exception("TArcAbstractFile.ReadBuffer - Stream read error");
    }
}

void TArcAbstractFile::WriteBuffer(const void *Buffer, int32_t Count)
{
    // The test for 0 matters: TArcDiskFile::Write takes a count of 0 as an order to cut the file
    // at the current position.
    if (Count != 0 && Write(Buffer, Count) != Count) {
        throw Exception("TArcAbstractFile.WriteBuffer - Stream write error");
    }
}

int64_t TArcAbstractFile::CopyFrom(TArcAbstractFile &Source, int64_t Count)
{
    constexpr int64_t kMaxBuffer = 61440;
    // A count of 0 means the whole source from its start; any other count copies on from where the
    // source stands.
    if (Count == 0) {
        Source.Seek(0, soBeginning);
        Count = Source.GetSize();
    }
    ExpectWrite(Count);
    std::vector<char> buffer(static_cast<size_t>(std::clamp<int64_t>(Count, 0, kMaxBuffer)));
    int64_t remaining = Count;
    while (remaining > 0) {
        // For 100000 bytes: 61440, then 38560.
        const auto n = static_cast<int32_t>(std::min<int64_t>(kMaxBuffer, remaining));
        Source.ReadBuffer(buffer.data(), n);
        WriteBuffer(buffer.data(), n);
        remaining -= n;
    }
    return Count;
}

// ---- disk ----

TArcDiskFile::TArcDiskFile(std::u16string FileName, bool bReadOnly, bool bExclusive)
    : TArcAbstractFile(std::move(FileName), bReadOnly, bExclusive), FDirectory(ExtractFilePath(FFileName))
{}

TArcDiskFile::~TArcDiskFile() { Close(); }

void TArcDiskFile::SetExclusive(bool Value)
{
    if (Value != FExclusive) {
        FExclusive = Value;
        // Access and lock are handed over when the file is opened, so a change takes effect by
        // closing and opening again.
        Reopen();
    }
}

void TArcDiskFile::SetReadOnly(bool Value)
{
    if (Value != FReadOnly) {
        FReadOnly = Value;
        Reopen();
    }
}

void TArcDiskFile::Reopen()
{
    // Asked before Close, which forgets it. Open(false) keeps the content.
    const int64_t position = GetPosition();
    Close();
    Open(false); // a failed reopen leaves the file closed; the next call reports it
    Seek(position, soBeginning);
}

bool TArcDiskFile::InternalOpen(const std::u16string &FileName, bool bCreate)
{
    // The position is unknown until a Seek sets it; Read and Write only move a known one on.
    FAt = -1;
    FHandle = HostOpen(FileName, FReadOnly ? HostAccess::Read : HostAccess::ReadWrite,
                       FExclusive ? HostLock::Sole : HostLock::Shared,
                       bCreate ? HostCreate::CreateEmpty : HostCreate::OpenExisting);
    if (FHandle < 0) {
        return false;
    }
    HostExpectScatteredAccess(FHandle);
    return true;
}

bool TArcDiskFile::Open(bool bCreate)
{
    // An open handle is closed first, so that it is not lost and its unsynced changes still reach
    // Close's sync.
    if (FHandle >= 0) {
        Close();
    }
    FDirty = bCreate; // an emptied file is a change of its own
    return InternalOpen(FFileName, bCreate);
}

void TArcDiskFile::Close()
{
    if (FHandle >= 0) {
        if (FDirty) {
            // A close has nobody left to tell of a failed flush: a writer that must know flushes first.
            HostSync(FHandle);
        }
        HostClose(FHandle);
    }
    FHandle = -1;
    FAt = -1;
    FDirty = false;
}

void TArcDiskFile::FlushBuffers()
{
    if (FHandle < 0 || !FDirty) {
        return;
    }
    if (!HostSync(FHandle)) {
        // Saved at once, as building the message may change errno.
        const int code = errno;
        throw EOSError(code,
                       "TArcDiskFile.FlushBuffers - the disk did not take \"" + Utf16ToUtf8(FFileName) +
                           "\": " + HostErrorMessage(code));
    }
    // Reached only after a sync that worked; after a failed one the file stays dirty and the next
    // flush tries again.
    FDirty = false;
}

int32_t TArcDiskFile::Read(void *Buffer, int32_t Count)
{
    uint32_t done = 0;
    if (Count < 0 || !HostRead(FHandle, Buffer, static_cast<uint32_t>(Count), done)) {
        // After a failure the real position is uncertain. Forgetting it makes the next Seek ask
        // the system.
        FAt = -1;
        return -1;
    }
    if (FAt >= 0) {
        FAt += done;
    }
    return static_cast<int32_t>(done);
}

int32_t TArcDiskFile::Write(const void *Buffer, int32_t Count)
{
    // Set before the attempt, since a write that fails may have changed part of the file.
    FDirty = true;
    if (Count == 0) {
        // Cuts the file at the current position.
        return HostTruncateHere(FHandle) ? 0 : -1;
    }
    uint32_t done = 0;
    if (Count < 0 || !HostWrite(FHandle, Buffer, static_cast<uint32_t>(Count), done)) {
        FAt = -1;
        return -1;
    }
    if (FAt >= 0) {
        FAt += done;
    }
    constexpr int64_t kStartWritingEvery = 16 << 20;
    // Counts bytes over many writes: with writes of 1 MiB, the sixteenth reaches the limit and
    // starts the disk.
    FUnstarted += done;
    if (FUnstarted >= kStartWritingEvery) {
        FUnstarted = 0;
        // Only asks the disk to begin (it does not wait); durability still comes from FlushBuffers.
        ::sync_file_range(FHandle, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    return static_cast<int32_t>(done);
}

int64_t TArcDiskFile::Seek(int64_t Offset, TSeekOrigin Origin)
{
    // A seek to where the file already stands is answered without a system call. This holds only
    // as long as whatever moves the handle also updates FAt or sets it to -1.
    if (FAt >= 0 && FHandle >= 0 &&
        ((Origin == soBeginning && Offset == FAt) || (Origin == soCurrent && Offset == 0))) {
        return FAt;
    }
    HostOrigin from = HostOrigin::Begin;
    switch (Origin) {
    case soBeginning:
        from = HostOrigin::Begin;
        break;
    case soCurrent:
        from = HostOrigin::Current;
        break;
    case soEnd:
        from = HostOrigin::End;
        break;
    default:
        errno = EINVAL;
        FAt = -1;
        return -1;
    }
    FAt = HostSeek(FHandle, Offset, from);
    return FAt;
}

int64_t TArcDiskFile::GetSize()
{
    // Asks the handle rather than seeking as the base class does, so the position stays put. A
    // closed file gives -1.
    struct stat st {};
    return FHandle >= 0 && ::fstat(FHandle, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

void TArcDiskFile::SetSize(int64_t NewSize)
{
    // Space is taken when the file grows, not when a page is first written into the gap: a full disk
    // then refuses the growth, before anything refers to the new bytes.
    FDirty = true;
    bool ok = false;
    // A size equal to the present one takes the other branch, where cutting at the end removes
    // nothing.
    if (NewSize > GetSize()) {
        ok = HostAllocateTo(FHandle, NewSize);
    } else {
        Seek(NewSize, soBeginning);
        ok = HostTruncateHere(FHandle);
    }
    // Leaves the position at the new end, whether the file grew or shrank.
    Seek(NewSize, soBeginning);
    if (!ok) {
        const int code = errno;
        throw EOSError(code, "System Error.  Code: " + std::to_string(code) + ".\n" + HostErrorMessage(code));
    }
}

// ---- memory ----

TArcMemoryFile::TArcMemoryFile(std::u16string FileName, bool bReadOnly, bool bExclusive)
    : TArcAbstractFile(std::move(FileName), bReadOnly, bExclusive)
{}

bool TArcMemoryFile::Open(bool bCreate)
{
    if (!bCreate) {
        // The content lives only in this object, so there is nothing that could be opened again.
        throw Exception("TArcMemoryFile.Open - File cannot be open, only creation is available.");
    }
    try {
        FStream = std::make_unique<TMemoryStream>(); // a new creation starts empty again
    } catch (const std::bad_alloc &) {
        return false;
    }
    FBase = 0;
    return true;
}

// Empties the stream and makes its first byte stand for file offset Base: with Base 4096, file
// offset 5000 is stream offset 904. A negative Base counts as 0.
void TArcMemoryFile::HoldFrom(int64_t Base)
{
    if (FStream) {
        FStream->Clear();
    }
    FBase = std::max<int64_t>(Base, 0);
}

// Fetches the bytes before FBase from Source, after which the stream holds the file from offset 0.
bool TArcMemoryFile::TakeLeadingBytes(TArcAbstractFile &Source)
{
    // With nothing missing this succeeds at once; without a stream it fails.
    if (!FStream || FBase == 0) {
        return FStream != nullptr;
    }
    if (Source.Seek(0, soBeginning) != 0) {
        return false;
    }
    // Kept as an offset of the whole file, so it still means the same place once FBase is 0.
    const int64_t position = Seek(0, soCurrent);
    // Built aside: when Source falls short, the old stream and FBase are still as they were.
    auto whole = std::make_unique<TMemoryStream>();
    whole->ExpectWrite(FBase + FStream->GetSize());
    std::vector<char> buffer(static_cast<size_t>(std::min<int64_t>(FBase, 1 << 20)));
    for (int64_t left = FBase; left > 0;) {
        const auto n = static_cast<int32_t>(std::min<int64_t>(left, static_cast<int64_t>(buffer.size())));
        if (Source.Read(buffer.data(), n) != n) {
            return false;
        }
        whole->WriteBuffer(buffer.data(), n);
        left -= n;
    }
    whole->WriteBuffer(FStream->Memory(), FStream->GetSize());
    // The stream and FBase have to change together, or offsets would point at the wrong bytes.
    FStream = std::move(whole);
    FBase = 0;
    Seek(position, soBeginning);
    return true;
}

// Drops the content along with the stream.
void TArcMemoryFile::Close() { FStream.reset(); }

void TArcMemoryFile::SetSize(int64_t NewSize)
{
    if (FStream) {
        FStream->SetSize(NewSize - FBase);
    }
}

int32_t TArcMemoryFile::Read(void *Buffer, int32_t Count)
{
    if (!FStream) {
        return -1;
    }
    // A negative stream position is a file offset before FBase, whose bytes are not held: 0 bytes
    // are read, which ReadBuffer reports as an error.
    return FStream->GetPosition() < 0 ? 0 : static_cast<int32_t>(FStream->Read(Buffer, Count));
}

int32_t TArcMemoryFile::Write(const void *Buffer, int32_t Count)
{
    if (!FStream) {
        return -1;
    }
    return FStream->GetPosition() < 0 ? 0 : static_cast<int32_t>(FStream->Write(Buffer, Count));
}

// Points into the stream itself, without copying and without moving the position. The pointer must
// not be used after Open, Close or TakeLeadingBytes, which may replace or drop the stream.
const uint8_t *TArcMemoryFile::MemoryAtPosition(int32_t Count)
{
    if (!FStream || Count < 0) {
        return nullptr;
    }
    const int64_t position = FStream->GetPosition();
    // All Count bytes must be present; there is no shorter answer. The sum is made in 64 bits.
    if (position < 0 || position + Count > FStream->GetSize()) {
        return nullptr;
    }
    return FStream->Memory() + position;
}

void TArcMemoryFile::ExpectWrite(int64_t Count)
{
    if (FStream) {
        FStream->ExpectWrite(Count);
    }
}

int64_t TArcMemoryFile::Seek(int64_t Offset, TSeekOrigin Origin)
{
    if (!FStream) {
        return -1;
    }
    // An unknown origin moves nothing and returns the present position, where the disk file
    // returns -1.
    if (Origin < soBeginning || Origin > soEnd) {
        return FStream->GetPosition() + FBase;
    }
    // Only an offset from the beginning is a whole-file offset; the other two are relative to
    // places the stream knows itself.
    const int64_t offset = Origin == soBeginning ? Offset - FBase : Offset;
    return FStream->Seek(offset, Origin) + FBase;
}
