/*
 * Presents a chain of size-limited part files as one continuous stream. Stream positions and FSize
 * count data alone: the header in each part is left out, and so is the stub that may precede the
 * header of the first part. Opening either creates a first part or follows the next-part names
 * from header to header. Reads, writes and size changes then map the stream position to a part and
 * an offset in it, and writing past the last part appends another. Parts live on disk or in memory
 * behind one interface, and a memory chain survives Close.
 */
#include "archive/host/part_file_chain.h"

#include "archive/host/byte_search.h"
#include "archive/host/format_signatures.h"
#include "archive/host/host_codepage.h"
#include "archive/host/host_files.h"
#include "archive/host/os_error.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

namespace {

constexpr int32_t kStubScanBlock = 65535;
// The stub scan starts no block at or beyond 2 GiB; without a match before that, the stub counts
// as empty.
constexpr int64_t kStubScanLimit = int64_t{1} << 31;
// Smallest amount of data a part may be laid out for. With the header added, it is the lowest part
// size that the constructor and OpenFilesChain accept.
constexpr int64_t kMinPartitionDataSize = 100;

} // namespace

// Settles the modes and the part size; the parts themselves are opened by Open. The part size
// given here shapes a chain that is created, while opening an existing chain replaces it with the
// size in the first header.
TArcHugeFile::TArcHugeFile(std::u16string FileName, bool bReadOnly, bool bExclusive, bool bInMemory,
                           int64_t PartitionSize)
    : FFileName(std::move(FileName)), FExclusive(bExclusive), FReadOnly(bReadOnly), FInMemory(bInMemory)
{
    if (PartitionSize == -1) {
        PartitionSize = GetMaxFileSize(FFileName);
        if (PartitionSize <= 0) {
            PartitionSize = 2147483647;
        }
    }
    FPartitionSize = PartitionSize;
    FPartitionDataSize = PartitionSize - kPartHeaderSize;
    // GetFileNoAndOffset divides by the data size, so a part size that leaves zero or less after
    // the header must not get through.
    if (FPartitionDataSize < kMinPartitionDataSize) {
        throw Exception("File part size is too small. Minimal part size is " +
                        std::to_string(kMinPartitionDataSize + kPartHeaderSize));
    }
}

TArcHugeFile::~TArcHugeFile()
{
    FInMemory = false; // frees memory parts without writing them anywhere
    Close();
}

bool TArcHugeFile::Open(bool bCreate, bool bIgnoreErrors) { return InternalOpen(FFileName, bCreate, bIgnoreErrors); }

// Returns false when an existing chain does not open; FOpenError, FBrokenPart and FPartDamage then
// hold the reason for RaiseNotOpened. With bIgnoreErrors a broken chain still opens with the parts
// gathered up to the break, provided there is at least one.
bool TArcHugeFile::InternalOpen(const std::u16string &FileName, bool bCreate, bool bIgnoreErrors)
{
    if (IsFileOpen) {
        throw Exception("TArcHugeFile.InternalOpen - File is already open.");
    }
    bool result = false;
    FOpenError = 0;
    FBrokenPart.clear();
    FPartDamage.clear();
    if (FInMemory && !PartFiles.empty() && !bCreate) {
        result = true; // an in-memory chain keeps its parts over Close
    } else {
        // A disk chain whose opening failed midway keeps the parts it had gathered, so Close has
        // to come before the next attempt.
        if (!PartFiles.empty()) {
            throw Exception("TArcHugeFile.InternalOpen - File was not closed.");
        }
        if (bCreate) {
            DeleteFile();
            // Must be zero before AppendPartFile, which writes the first header at this offset.
            FStubSize = 0;
            result = AppendPartFile();
            FSize = 0;
        } else {
            const bool chained = OpenFilesChain(FileName);
            if ((chained || bIgnoreErrors) && !PartFiles.empty()) {
                int64_t total = 0;
                for (const auto &part : PartFiles) {
                    total += part->GetSize() - kPartHeaderSize;
                }
                // The stub lies in the first part alone, so it is taken off once: parts with
                // 1,000, 1,000 and 300 bytes behind their headers and a stub of 200 give a stream
                // of 2,100 bytes.
                FSize = total - FStubSize;
                result = true;
            }
        }
    }
    FPosition = 0;
    IsFileOpen = result;
    return result;
}

void TArcHugeFile::Close()
{
    // A memory chain keeps its parts and FSize here, which lets InternalOpen take it up again
    // without reading the disk.
    if (!FInMemory) {
        PartFiles.clear();
        FSize = 0;
        FWriterLock.Release(); // one that nobody took over goes with the files
    }
    FPosition = 0;
    IsFileOpen = false;
}

void TArcHugeFile::FlushBuffers()
{
    for (const auto &part : PartFiles) {
        part->FlushBuffers();
    }
}

// The stub uses up data room in the first part, so it is added before dividing. With 1,000 data
// bytes per part and a stub of 300, position 650 is part 0, offset 650, and position 2,150 becomes
// 2,450, which is part 2, offset 450. In part 0 the offset leaves the stub out. FileNo may lie
// past the last part, so callers that take any position have to check it.
void TArcHugeFile::GetFileNoAndOffset(int64_t Position, int64_t &FileNo, int64_t &Offset) const
{
    FileNo = (Position + FStubSize) / FPartitionDataSize;
    Offset = FileNo == 0 ? Position : (Position + FStubSize) - FileNo * FPartitionDataSize;
}

// Turns such an offset into a byte position in the part's own file: behind the header, and in the
// first part behind the stub as well.
int64_t TArcHugeFile::PhysicalOffset(int64_t FileNo, int64_t Offset) const
{
    return FileNo == 0 ? Offset + FStubSize + kPartHeaderSize : Offset + kPartHeaderSize;
}

// Measures up to the end of a full part, not to what the part holds now. In the example above,
// offset 650 in part 0 leaves 1,000 - 650 - 300 = 50 bytes.
int64_t TArcHugeFile::RoomAt(int64_t FileNo, int64_t Offset) const
{
    return FileNo == 0 ? FPartitionDataSize - Offset - FStubSize : FPartitionDataSize - Offset;
}

// Returns the part that FPosition falls in, with its own position set to match and Room filled.
// Null means that the position lies past the last part: Read takes that as the end, Write as the
// sign to append.
TArcAbstractFile *TArcHugeFile::PartAtPosition(int64_t &Room)
{
    int64_t fileNo = 0;
    int64_t offset = 0;
    GetFileNoAndOffset(FPosition, fileNo, offset);
    Room = RoomAt(fileNo, offset);
    if (fileNo >= static_cast<int64_t>(PartFiles.size()) || Room <= 0) {
        return nullptr;
    }
    // Every chunk seeks its part: a part's own position is stale when an earlier call ended exactly at a
    // part boundary.
    TArcAbstractFile *part = PartFiles[static_cast<size_t>(fileNo)].get();
    part->Seek(PhysicalOffset(fileNo, offset), soBeginning);
    return part;
}

// The zeroed rest leaves the next name empty, which marks the last part of a chain. AppendPartFile
// fills the name in when another part follows.
void TArcHugeFile::InitPartHeader(TArcHugeFilePartitionHeader &Header) const
{
    std::memset(&Header, 0, sizeof Header);
    std::memcpy(Header.Signature, kPartSignature, sizeof Header.Signature);
    Header.PartitionSize = FPartitionSize;
}

std::unique_ptr<TArcAbstractFile> TArcHugeFile::NewPart(const std::u16string &Name, bool bInMemory) const
{
    if (bInMemory) {
        return std::make_unique<TArcMemoryFile>(Name, FReadOnly, FExclusive);
    }
    return std::make_unique<TArcDiskFile>(Name, FReadOnly, FExclusive);
}

// An Origin other than 0, 1 or 2 leaves the position where it was. A position past the end is
// accepted and touches no part: a later Write fills the gap, while a Read throws.
int64_t TArcHugeFile::Seek(int64_t Offset, int Origin)
{
    int64_t position = FPosition;
    switch (Origin) {
    case 0:
        if (Offset < 0) {
            throw Exception("TArcHugeFile.Seek - Offset < 0 from file beginning.");
        }
        position = Offset;
        break;
    case 1:
        position += Offset;
        break;
    case 2:
        position = FSize + Offset;
        break;
    default:
        break;
    }
    if (position < 0) {
        throw Exception("TArcHugeFile.Seek - Offset < 0 from file beginning.");
    }
    FPosition = position;
    if (FPosition <= FSize) {
        int64_t fileNo = 0;
        int64_t offset = 0;
        GetFileNoAndOffset(FPosition, fileNo, offset);
        // The end of a chain whose last part is full maps to a part that does not exist yet. With
        // 1,000 data bytes per part, no stub and one full part, position 1,000 is part 1, and just
        // FPosition moves.
        if (fileNo < static_cast<int64_t>(PartFiles.size())) {
            PartFiles[static_cast<size_t>(fileNo)]->Seek(PhysicalOffset(fileNo, offset), soBeginning);
        }
    }
    return FPosition;
}

// Splits the request at part boundaries. Reaching the end midway gives a smaller count, whereas
// starting beyond the end throws.
int32_t TArcHugeFile::Read(void *Buffer, int32_t Count)
{
    if (FPosition > FSize) {
        throw Exception("TArcHugeFile.Read - Stream read error.");
    }
    auto *out = static_cast<char *>(Buffer);
    int32_t done = 0;
    while (done < Count) {
        int64_t room = 0;
        TArcAbstractFile *part = PartAtPosition(room);
        if (part == nullptr) {
            break;
        }
        const auto chunk = static_cast<int32_t>(std::min<int64_t>(room, Count - done));
        const int32_t got = part->Read(out + done, chunk);
        // A part's read error is not told apart from the end here: the caller gets the count read
        // so far, and ReadBuffer turns a short count into an exception.
        if (got <= 0) {
            break;
        }
        done += got;
        FPosition += got;
        // After a short read the position is still in the same part, so another round would just
        // ask that part again.
        if (got < chunk) {
            break;
        }
    }
    return done;
}

int32_t TArcHugeFile::Write(const void *Buffer, int32_t Count)
{
    if (Count <= 0) {
        return 0;
    }
    // SetSize appends the parts that the gap spans, so the target lies inside the chain before the
    // data goes in. If the chain cannot grow, its exception leaves this method and nothing is
    // written.
    if (FPosition > FSize) {
        const int64_t target = FPosition;
        Seek(0, soBeginning);
        SetSize(target);
        if (Seek(target, soBeginning) != target) {
            return 0;
        }
    }
    const auto *in = static_cast<const char *>(Buffer);
    int32_t done = 0;
    while (done < Count) {
        int64_t room = 0;
        TArcAbstractFile *part = PartAtPosition(room);
        // When the last part is full, the position belongs to the part that is appended here, and
        // the second lookup finds it with all its room.
        if (part == nullptr && AppendPartFile()) {
            part = PartAtPosition(room);
        }
        if (part == nullptr) {
            break;
        }
        const auto chunk = static_cast<int32_t>(std::min<int64_t>(room, Count - done));
        const int32_t put = part->Write(in + done, chunk);
        if (put <= 0) {
            break;
        }
        done += put;
        FPosition += put;
        // Overwriting data in the middle must not shorten the stream, so the size moves only when
        // the position passes it.
        FSize = std::max(FSize, FPosition);
        if (put < chunk) {
            break;
        }
    }
    return done;
}

// Gives direct access to Count bytes without copying. It returns null for a disk chain, for a
// range outside the data and for one that crosses a part boundary: with 1,000 data bytes per part
// and no stub, 20 bytes at 990 do not qualify. Once the range check is passed the stream position
// becomes Position, even if the result is null, and it is not advanced by Count.
const uint8_t *TArcHugeFile::View(int64_t Position, int32_t Count)
{
    if (!FInMemory || Position < 0 || Count < 0 || Position + Count > FSize) {
        return nullptr;
    }
    FPosition = Position;
    int64_t room = 0;
    TArcAbstractFile *part = PartAtPosition(room);
    return part != nullptr && room >= Count ? part->MemoryAtPosition(Count) : nullptr;
}

// Throws unless the whole count arrives; the bytes of a short read are in Buffer by then and the
// position has moved. A Count of 0 succeeds even past the end, because Read is not called.
void TArcHugeFile::ReadBuffer(void *Buffer, int32_t Count)
{
    if (Count != 0 && Read(Buffer, Count) != Count) {
        throw Exception("TArcHugeFile.ReadBuffer - Stream read error");
    }
}

void TArcHugeFile::WriteBuffer(const void *Buffer, int32_t Count)
{
    if (Count != 0 && Write(Buffer, Count) != Count) {
        throw Exception("TArcHugeFile.WriteBuffer - Stream write error");
    }
}

// Overwrites a header in place and puts the part's own position back. HeaderOffset has to be the
// stub size for the first part and 0 for the others.
bool TArcHugeFile::WriteHeaderOf(TArcAbstractFile &Part, int64_t HeaderOffset,
                                 const TArcHugeFilePartitionHeader &Header)
{
    const int64_t position = Part.GetPosition();
    Part.Seek(HeaderOffset, soBeginning);
    const bool ok = Part.Write(&Header, kPartHeaderSize) == kPartHeaderSize;
    Part.Seek(position, soBeginning);
    return ok;
}

// Works in an order that keeps the chain readable: create the file, write a header that ends the
// chain into it, and only then link it from the part before. When a step after the creation fails,
// the new part is dropped again and false is returned.
bool TArcHugeFile::AppendPartFile()
{
    std::u16string name = FFileName;
    if (!PartFiles.empty()) {
        long long k = static_cast<long long>(PartFiles.size());
        // The second part of a chain named x is x1, the third x2. A number already taken on disk
        // is skipped rather than overwritten, so the names may have gaps and the chain has to be
        // followed through its headers.
        while (HostFileExists(FFileName + WideDecimal(k))) {
            ++k;
        }
        name = FFileName + WideDecimal(k);
    }
    auto part = NewPart(name, FInMemory);
    if (!part->Open(true)) {
        return false;
    }
    TArcHugeFilePartitionHeader header;
    InitPartHeader(header);
    const bool first = PartFiles.empty();
    part->Seek(first ? FStubSize : 0, soBeginning);
    if (part->Write(&header, kPartHeaderSize) != kPartHeaderSize) {
        part.reset();
        if (!FInMemory) {
            HostDeleteFile(name);
        }
        return false;
    }
    PartFiles.push_back(std::move(part));
    if (!first) {
        // The part is in the chain only once the part before names it: pages written to a part that no
        // header reaches are lost to every reader, so a header the disk refuses refuses the part.
        PutNextName(header, ExtractFileName(name));
        // The new part is already in the list, so a count of 2 means that the one before it is the
        // first, whose header lies behind the stub.
        const bool previousIsFirst = PartFiles.size() == 2;
        if (!WriteHeaderOf(*PartFiles[PartFiles.size() - 2], previousIsFirst ? FStubSize : 0, header)) {
            // The clean-up calls below may change errno, which SetSize reports through
            // RaiseLastOSError after a refusal.
            const int error = errno;
            PartFiles.pop_back();
            // What the refused write may have left of the header is put back as the chain's end.
            InitPartHeader(header);
            WriteHeaderOf(*PartFiles.back(), previousIsFirst ? FStubSize : 0, header);
            if (!FInMemory) {
                HostDeleteFile(name);
            }
            errno = error;
            return false;
        }
    }
    return true;
}

// Leaves FSize and FPosition alone; SetSize sets both afterwards. The first part cannot be removed
// this way.
void TArcHugeFile::DeleteLastPartFile()
{
    if (PartFiles.size() <= 1) {
        throw Exception("TArcHugeFile.DeleteLastPartFile - No parts to delete.");
    }
    // The chain ends before the part first, then the part goes: a part file removed while a header still
    // names it would leave a chain that no longer opens.
    TArcHugeFilePartitionHeader header;
    InitPartHeader(header);
    if (!WriteHeaderOf(*PartFiles[PartFiles.size() - 2], PartFiles.size() == 2 ? FStubSize : 0, header)) {
        RaiseLastOSError();
    }
    // Copied, because the part that holds the name is gone after pop_back.
    const std::u16string name = PartFiles.back()->FileName();
    PartFiles.pop_back();
    if (!FInMemory) {
        HostDeleteFile(name);
    }
}

// Leaves the position at the new end, also when the size does not change. NewSize must not be
// negative, and the chain needs at least one part. Growing one part of 1,000 data bytes without a
// stub to 2,300 gives two full parts and a third with 300 data bytes.
void TArcHugeFile::SetSize(int64_t NewSize)
{
    int64_t fileNo = 0;
    int64_t offset = 0;
    GetFileNoAndOffset(NewSize, fileNo, offset);
    if (NewSize > FSize) {
        // A growth the disk refuses leaves the chain as it was, without parts that nothing fills.
        const size_t parts = PartFiles.size();
        const int64_t lastSize = PartFiles.back()->GetSize();
        try {
            while (static_cast<int64_t>(PartFiles.size()) - 1 < fileNo) {
                // A part that another follows must have its full size, or OpenFilesChain refuses
                // the chain.
                PartFiles.back()->SetSize(FPartitionSize);
                if (!AppendPartFile()) {
                    RaiseLastOSError();
                }
            }
            PartFiles[static_cast<size_t>(fileNo)]->SetSize(PhysicalOffset(fileNo, offset));
        } catch (...) {
            try {
                while (PartFiles.size() > parts) {
                    DeleteLastPartFile();
                }
                PartFiles.back()->SetSize(lastSize);
            } catch (const std::exception &) {
                // what is left is a part that nothing fills, removed when the archive is next opened
            }
            // The caller sees the error that stopped the growth, not one from the clean-up; FSize
            // and FPosition still have their old values.
            throw;
        }
    } else if (NewSize < FSize) {
        // Shrinking to exactly 1,000 in the example keeps part 1 with nothing but its header,
        // since position 1,000 already belongs to that part.
        while (static_cast<int64_t>(PartFiles.size()) - 1 > fileNo) {
            DeleteLastPartFile();
        }
        PartFiles[static_cast<size_t>(fileNo)]->SetSize(PhysicalOffset(fileNo, offset));
    }
    FSize = NewSize;
    FPosition = NewSize;
}

// Follows the chain from FileName and adds the parts to PartFiles as it goes. A part that does not
// open or has no valid header is not added; one whose size or link to the next part is wrong is
// added before the walk stops. On false, FBrokenPart names the part at fault, with either an errno
// in FOpenError or words in FPartDamage.
bool TArcHugeFile::OpenFilesChain(const std::u16string &FileName)
{
    const std::u16string folder = ExtractFilePath(FileName);
    std::u16string name = ExtractFileName(FileName);
    // Without the names already visited, a header that names an earlier part would send the walk
    // round forever.
    std::set<std::u16string> seen;
    // Where the chain breaks: the part, and what is wrong with it when it opened.
    const auto broken = [&](const std::u16string &part, std::string damage) {
        FBrokenPart = folder + part;
        FPartDamage = std::move(damage);
        return false;
    };
    for (;;) {
        seen.insert(name);
        const bool first = PartFiles.empty();
        auto part = NewPart(folder + name, FInMemory);
        bool opened = false;
        if (FInMemory) {
            // Serves as the source of the copy and closes with this block; the memory part, opened
            // as new, takes over the bytes.
            TArcDiskFile disk(folder + name, FReadOnly, FExclusive);
            if (disk.Open(false)) {
                opened = part->Open(true);
                if (opened) {
                    if (first) {
                        CalculateStubSize(disk);
                    }
                    // A chain read for reading never writes its stub back (see SetReadOnly): of an
                    // executable tens of megabytes long, only the archive behind it is copied.
                    const int64_t from = first && FReadOnly ? FStubSize : 0;
                    const int64_t size = disk.GetSize();
                    // Offsets in the memory part stay those of the disk file even when the stub is
                    // not copied, so PhysicalOffset needs no special case.
                    static_cast<TArcMemoryFile &>(*part).HoldFrom(from);
                    if (size > from && disk.Seek(from, soBeginning) == from) {
                        part->Seek(from, soBeginning);
                        part->CopyFrom(disk, size - from);
                    }
                    part->Seek(0, soBeginning);
                }
            }
        } else {
            opened = part->Open(false);
            if (opened && first) {
                CalculateStubSize(*part);
            }
        }
        if (!opened) {
            FOpenError = errno;
            return broken(name, {});
        }
        if (first) {
            part->Seek(FStubSize, soBeginning);
        }
        TArcHugeFilePartitionHeader header;
        // NextNameOf looks at the header before its length is checked, so a short read must not
        // leave undefined bytes in it.
        std::memset(&header, 0, sizeof header);
        const int32_t got = part->Read(&header, kPartHeaderSize);
        if (got < 0) {
            FOpenError = errno; // a part that would not read is no damaged part
            return broken(name, {});
        }
        const bool whole = got == kPartHeaderSize;
        const std::u16string next = NextNameOf(header);
        // A header that would make the part mapping meaningless (zero or tiny data size) is no part header.
        // Compared without subtracting: a damaged size near the lowest 64-bit value would overflow.
        if (!whole || !HasSignature(header.Signature, kPartSignature) ||
            (first && header.PartitionSize < kMinPartitionDataSize + kPartHeaderSize)) {
            return broken(name, "holds no part header");
        }
        // The first header sets the part size for the whole chain; the sizes in later headers are
        // not compared with it.
        if (first) {
            FPartitionSize = header.PartitionSize;
            FPartitionDataSize = FPartitionSize - kPartHeaderSize;
        }
        const int64_t partSize = part->GetSize();
        PartFiles.push_back(std::move(part));
        if (partSize < FPartitionSize && !next.empty()) {
            // a part that is not the last must be full
            return broken(name,
                          "is " + std::to_string(partSize) + " bytes long, where a part that another follows holds " +
                              std::to_string(FPartitionSize));
        }
        if (next.empty()) {
            return true;
        }
        // The name comes from the file and is appended to the folder as it stands, so one that
        // carries a path would lead the walk elsewhere.
        if (!IsPlainPartName(next)) {
            return broken(name, "names a next part outside its folder");
        }
        if (seen.count(next) != 0) {
            return broken(name, "names a part that comes before it in the chain");
        }
        name = next;
    }
}

// Empty when no part broke or when the fault is in the first file, which RaiseNotOpened names
// anyway.
std::string TArcHugeFile::BrokenPartWords() const
{
    if (FBrokenPart.empty() || FBrokenPart == FFileName) {
        return {};
    }
    return "its part " + Utf16ToUtf8(ExtractFileName(FBrokenPart));
}

// Throws on every path, so call it only after an opening has failed. A system error becomes an
// EOSError with its errno. Damage becomes a plain Exception, such as "File x is damaged: its part
// x1 holds no part header."
void TArcHugeFile::RaiseNotOpened(bool ForWriting) const
{
    const std::string file = "File " + Utf16ToUtf8(ExtractFileName(FFileName));
    const std::string part = BrokenPartWords();
    if (FOpenError != 0) {
        throw EOSError(FOpenError,
                       file + " cannot be opened" + (ForWriting ? " for writing" : "") + ": " +
                           (part.empty() ? "" : part + ": ") + HostErrorMessage(FOpenError));
    }
    if (part.empty()) {
        throw Exception(file + " has corrupted header.");
    }
    throw Exception(file + " is damaged: " + part + " " + FPartDamage + ".");
}

// Puts into words where the chain's data stop. A lone short part gives "x ends after 500 bytes"; a
// chain whose third part is missing gives "its part chain ends at x1, whose next part x2 cannot be
// opened" and the system's message.
std::string TArcHugeFile::EndWords() const
{
    if (PartFiles.empty()) {
        return {};
    }
    const std::string last = Utf16ToUtf8(ExtractFileName(PartFiles.back()->FileName()));
    const int64_t lastSize = PartFiles.back()->GetSize();
    // A last part shorter than a part may hold was cut short; a full one has lost its link to the next.
    const bool full = lastSize >= FPartitionSize;
    if (FBrokenPart.empty() && PartFiles.size() == 1 && !full) {
        return last + " ends after " + std::to_string(lastSize) + " bytes";
    }
    const std::string chain = "its part chain ends at " + last;
    if (FBrokenPart.empty()) {
        return chain + (full ? ", which" : ", which ends after " + std::to_string(lastSize) + " bytes and") +
            " names no next part";
    }
    // A part refused for its size or its link is itself the last in the list. One that did not
    // open or had no valid header never got there, so it is described below as the next part.
    if (FBrokenPart == PartFiles.back()->FileName()) {
        return chain + ", which " + FPartDamage;
    }
    const std::string next = Utf16ToUtf8(ExtractFileName(FBrokenPart));
    return chain + ", whose next part " + next +
        (FOpenError != 0 ? " cannot be opened: " + HostErrorMessage(FOpenError) : " " + FPartDamage);
}

// Reads through the stream, so stub and part headers are already skipped, and puts the position
// back. A chain that is closed or holds fewer than 8 bytes gives false, not an exception.
bool TArcHugeFile::BeginsAnArchive()
{
    char signature[8] = {};
    if (!IsFileOpen || FSize < static_cast<int64_t>(sizeof signature)) {
        return false;
    }
    const int64_t position = FPosition;
    Seek(0, soBeginning);
    const bool begins =
        Read(signature, sizeof signature) == sizeof signature && HasSignature(signature, kArchiveHeaderSignature);
    Seek(position, soBeginning);
    return begins;
}

// Takes as the stub everything before the first part header that the archive signature directly
// follows. Without a match FStubSize stays 0, and OpenFilesChain judges whatever is at the start
// of the file. The file is left at position 0.
void TArcHugeFile::CalculateStubSize(TArcAbstractFile &File)
{
    FStubSize = 0;
    std::vector<unsigned char> block(kStubScanBlock);
    const int64_t size = File.GetSize();
    // Both signatures are required, since the short part signature alone can occur by chance
    // inside an executable. Each probe that gets past the size check moves the file's position.
    const auto isArchiveStart = [&](int64_t candidate) {
        unsigned char probe[kPartHeaderSize + 8];
        return size - candidate >= kPartHeaderSize + 8 && File.Seek(candidate, soBeginning) == candidate &&
            File.Read(probe, sizeof probe) == sizeof probe && HasSignature(probe, kPartSignature) &&
            HasSignature(probe + kPartHeaderSize, kArchiveHeaderSignature);
    };
    // The blocks do not overlap, so a part header that begins in the last three bytes of a block is no
    // candidate of the block scan (a stub of 65,532 to 65,534 bytes, modulo 65,535, hides its archive).
    // Such a header is kept aside and taken only when no block holds one, which leaves the result alone
    // for every file whose archive the block scan finds.
    int64_t straddling = -1;
    int64_t blockStart = File.Seek(0, soBeginning);
    while (blockStart >= 0 && blockStart < size && blockStart < kStubScanLimit) {
        const int32_t n = File.Read(block.data(), kStubScanBlock);
        if (n <= 0) {
            break;
        }
        // An executable is tens of megabytes before its archive: the block is searched for the
        // signature's first bytes as a whole rather than compared at every offset.
        const unsigned char *const end = block.data() + n;
        for (const unsigned char *at = block.data(); (at = FindBytes(at, end, kPartSignature, 4)) != nullptr; ++at) {
            if (isArchiveStart(blockStart + (at - block.data()))) {
                FStubSize = blockStart + (at - block.data());
                File.Seek(0, soBeginning);
                return;
            }
        }
        // Only the beginning of the signature fits in these last bytes, so just that much is
        // compared: at offset 65,533 of a full block, two bytes. The probe then reads the whole
        // header from the file. The lower bound of 0 covers blocks shorter than three bytes.
        for (int32_t i = std::max(0, n - 3); straddling < 0 && i < n; ++i) {
            if (std::memcmp(block.data() + i, kPartSignature, static_cast<size_t>(n - i)) == 0 &&
                isArchiveStart(blockStart + i)) {
                straddling = blockStart + i;
            }
        }
        // Advances by what was read, so a short read leaves no gap, and seeks because the probes
        // may have moved the file.
        blockStart += n;
        File.Seek(blockStart, soBeginning);
    }
    if (straddling >= 0) {
        FStubSize = straddling;
    }
    File.Seek(0, soBeginning);
}
