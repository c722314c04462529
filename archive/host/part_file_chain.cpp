#include "archive/host/part_file_chain.h"

#include "archive/host/os_error.h"
#include "archive/host/side_files.h"
#include "archive/host/format_signatures.h"
#include "archive/host/host_codepage.h"
#include "archive/host/host_files.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace {

constexpr int32_t kCopyStep = 524288;
constexpr int32_t kStubScanBlock = 65535;
constexpr int64_t kStubScanLimit = int64_t{1} << 31;
constexpr int64_t kMinPartitionDataSize = 100;

std::u16string NextNameOf(const TArcHugeFilePartitionHeader &header)
{
    const size_t length = strnlen(header.NextFileName, kPartNameBytes);
    return AnsiToWide(std::string_view(header.NextFileName, length));
}

void PutNextName(TArcHugeFilePartitionHeader &header, const std::u16string &name)
{
    std::memset(header.NextFileName, 0, sizeof header.NextFileName);
    const std::string bytes = WideToAnsi(name);
    std::memcpy(header.NextFileName, bytes.data(), std::min<size_t>(bytes.size(), kPartNameBytes - 1));
}

// A name read from a part header may only name a file beside the first part.
bool IsPlainPartName(const std::u16string &name)
{
    return !name.empty() && name != u"." && name != u".." && name.find(u'/') == std::u16string::npos &&
        name.find(u'\\') == std::u16string::npos;
}

bool ReadHeaderAt(TArcAbstractFile &part, int64_t offset, TArcHugeFilePartitionHeader &header)
{
    std::memset(&header, 0, sizeof header);
    return part.Seek(offset, 0) == offset && part.Read(&header, kPartHeaderSize) == kPartHeaderSize &&
        HasSignature(header.Signature, kPartSignature);
}

// Opens a part file by name only long enough to read its header.
bool ReadHeaderOfFile(const std::u16string &path, int64_t offset, TArcHugeFilePartitionHeader &header)
{
    TArcDiskFile file(path, true, false);
    return file.Open(false) && ReadHeaderAt(file, offset, header);
}

[[noreturn]] void RaiseLastOSError()
{
    const int code = HostGetLastError();
    throw EOSError(code, "System Error.  Code: " + std::to_string(code) + ".\n" + HostErrorMessage(code));
}

} // namespace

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

bool TArcHugeFile::InternalOpen(const std::u16string &FileName, bool bCreate, bool bIgnoreErrors)
{
    if (IsFileOpen) {
        throw Exception("TArcHugeFile.InternalOpen - File is already open.");
    }
    bool result = false;
    if (FInMemory && !PartFiles.empty() && !bCreate) {
        result = true; // an in-memory chain keeps its parts over Close
    } else {
        if (!PartFiles.empty()) {
            throw Exception("TArcHugeFile.InternalOpen - File was not closed.");
        }
        if (bCreate) {
            DeleteFile();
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
    if (!FInMemory) {
        PartFiles.clear();
        FSize = 0;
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

void TArcHugeFile::GetFileNoAndOffset(int64_t Position, int64_t &FileNo, int64_t &Offset) const
{
    FileNo = (Position + FStubSize) / FPartitionDataSize;
    Offset = FileNo == 0 ? Position : (Position + FStubSize) - FileNo * FPartitionDataSize;
}

int64_t TArcHugeFile::PhysicalOffset(int64_t FileNo, int64_t Offset) const
{
    return FileNo == 0 ? Offset + FStubSize + kPartHeaderSize : Offset + kPartHeaderSize;
}

int64_t TArcHugeFile::RoomAt(int64_t FileNo, int64_t Offset) const
{
    return FileNo == 0 ? FPartitionDataSize - Offset - FStubSize : FPartitionDataSize - Offset;
}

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
    part->Seek(PhysicalOffset(fileNo, offset), 0);
    return part;
}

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
        if (fileNo < static_cast<int64_t>(PartFiles.size())) {
            PartFiles[static_cast<size_t>(fileNo)]->Seek(PhysicalOffset(fileNo, offset), 0);
        }
    }
    return FPosition;
}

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
        if (got <= 0) {
            break;
        }
        done += got;
        FPosition += got;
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
    if (FPosition > FSize) {
        const int64_t target = FPosition;
        Seek(0, 0);
        SetSize(target);
        if (Seek(target, 0) != target) {
            return 0;
        }
    }
    const auto *in = static_cast<const char *>(Buffer);
    int32_t done = 0;
    while (done < Count) {
        int64_t room = 0;
        TArcAbstractFile *part = PartAtPosition(room);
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
        FSize = std::max(FSize, FPosition);
        if (put < chunk) {
            break;
        }
    }
    return done;
}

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

bool TArcHugeFile::WriteHeaderOf(TArcAbstractFile &Part, int64_t HeaderOffset,
                                 const TArcHugeFilePartitionHeader &Header)
{
    const int64_t position = Part.GetPosition();
    Part.Seek(HeaderOffset, 0);
    const bool ok = Part.Write(&Header, kPartHeaderSize) == kPartHeaderSize;
    Part.Seek(position, 0);
    return ok;
}

bool TArcHugeFile::AppendPartFile()
{
    std::u16string name = FFileName;
    if (!PartFiles.empty()) {
        long long k = static_cast<long long>(PartFiles.size());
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
    part->Seek(first ? FStubSize : 0, 0);
    if (part->Write(&header, kPartHeaderSize) != kPartHeaderSize) {
        part.reset();
        if (!FInMemory) {
            HostDeleteFile(name);
        }
        return false;
    }
    PartFiles.push_back(std::move(part));
    if (!first) {
        PutNextName(header, ExtractFileName(name));
        const bool previousIsFirst = PartFiles.size() == 2;
        WriteHeaderOf(*PartFiles[PartFiles.size() - 2], previousIsFirst ? FStubSize : 0, header);
    }
    return true;
}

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
    const std::u16string name = PartFiles.back()->FileName();
    PartFiles.pop_back();
    if (!FInMemory) {
        HostDeleteFile(name);
    }
}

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
            throw;
        }
    } else if (NewSize < FSize) {
        while (static_cast<int64_t>(PartFiles.size()) - 1 > fileNo) {
            DeleteLastPartFile();
        }
        PartFiles[static_cast<size_t>(fileNo)]->SetSize(PhysicalOffset(fileNo, offset));
    }
    FSize = NewSize;
    FPosition = NewSize;
}

bool TArcHugeFile::OpenFilesChain(const std::u16string &FileName)
{
    const std::u16string folder = ExtractFilePath(FileName);
    std::u16string name = ExtractFileName(FileName);
    std::set<std::u16string> seen;
    for (;;) {
        seen.insert(name);
        const bool first = PartFiles.empty();
        auto part = NewPart(folder + name, FInMemory);
        bool opened = false;
        if (FInMemory) {
            TArcDiskFile disk(folder + name, FReadOnly, FExclusive);
            if (disk.Open(false)) {
                opened = part->Open(true);
                if (opened) {
                    part->CopyFrom(disk, 0);
                    part->Seek(0, 0);
                }
            }
        } else {
            opened = part->Open(false);
        }
        if (!opened) {
            return false;
        }
        if (first) {
            CalculateStubSize(*part);
            part->Seek(FStubSize, 0);
        }
        TArcHugeFilePartitionHeader header;
        std::memset(&header, 0, sizeof header);
        const bool whole = part->Read(&header, kPartHeaderSize) == kPartHeaderSize;
        const std::u16string next = NextNameOf(header);
        // A header that would make the part mapping meaningless (zero or tiny data size) is no part header.
        if (!whole || !HasSignature(header.Signature, kPartSignature) ||
            (first && header.PartitionSize - kPartHeaderSize < kMinPartitionDataSize)) {
            return false;
        }
        if (first) {
            FPartitionSize = header.PartitionSize;
            FPartitionDataSize = FPartitionSize - kPartHeaderSize;
        }
        const int64_t partSize = part->GetSize();
        PartFiles.push_back(std::move(part));
        if (partSize < FPartitionSize && !next.empty()) {
            return false; // a part that is not the last must be full
        }
        if (next.empty()) {
            return true;
        }
        if (!IsPlainPartName(next) || seen.count(next) != 0) {
            return false;
        }
        name = next;
    }
}

void TArcHugeFile::CalculateStubSize(TArcAbstractFile &File)
{
    FStubSize = 0;
    std::vector<unsigned char> block(kStubScanBlock);
    const int64_t size = File.GetSize();
    const auto isArchiveStart = [&](int64_t candidate) {
        unsigned char probe[kPartHeaderSize + 8];
        return size - candidate >= kPartHeaderSize + 8 && File.Seek(candidate, 0) == candidate &&
            File.Read(probe, sizeof probe) == sizeof probe && HasSignature(probe, kPartSignature) &&
            HasSignature(probe + kPartHeaderSize, kArchiveHeaderSignature);
    };
    // The blocks do not overlap, so a part header that begins in the last three bytes of a block is no
    // candidate of the block scan (a stub of 65,532 to 65,534 bytes, modulo 65,535, hides its archive).
    // Such a header is kept aside and taken only when no block holds one, which leaves the result alone
    // for every file whose archive the block scan finds.
    int64_t straddling = -1;
    int64_t blockStart = File.Seek(0, 0);
    while (blockStart >= 0 && blockStart < size && blockStart < kStubScanLimit) {
        const int32_t n = File.Read(block.data(), kStubScanBlock);
        if (n <= 0) {
            break;
        }
        for (int32_t i = 0; i + 4 <= n; ++i) {
            if (std::memcmp(block.data() + i, kPartSignature, 4) == 0 && isArchiveStart(blockStart + i)) {
                FStubSize = blockStart + i;
                File.Seek(0, 0);
                return;
            }
        }
        for (int32_t i = std::max(0, n - 3); straddling < 0 && i < n; ++i) {
            if (std::memcmp(block.data() + i, kPartSignature, static_cast<size_t>(n - i)) == 0 &&
                isArchiveStart(blockStart + i)) {
                straddling = blockStart + i;
            }
        }
        blockStart += n;
        File.Seek(blockStart, 0);
    }
    if (straddling >= 0) {
        FStubSize = straddling;
    }
    File.Seek(0, 0);
}

void TArcHugeFile::SetInMemory(bool Value)
{
    if (Value == FInMemory) {
        return;
    }
    if (!Value && !FReadOnly) {
        WriteMemoryToDisk();
        return;
    }
    // A read-only archive was never changed in memory: its disk files already hold every byte, and
    // writing them anew (through files opened for reading only) could only empty them.
    const bool reopenOnly = !Value && FReadOnly;
    std::vector<std::unique_ptr<TArcAbstractFile>> parts;
    for (auto &old : PartFiles) {
        auto moved = NewPart(old->FileName(), Value);
        if (!moved->Open(!reopenOnly)) {
            RaiseLastOSError();
        }
        if (reopenOnly) {
            if (moved->GetSize() != old->GetSize()) {
                throw Exception("TArcHugeFile.SetInMemory - the file on disk has changed: " +
                                WideToAnsi(old->FileName()));
            }
        } else {
            old->Seek(0, 0);
            moved->CopyFrom(*old, 0);
        }
        moved->Seek(old->GetPosition(), 0);
        parts.push_back(std::move(moved));
    }
    PartFiles = std::move(parts);
    FInMemory = Value;
}

void TArcHugeFile::WriteMemoryToDisk()
{
    // The parts are written beside the archive under side names, each part's header naming the next
    // by its new name, and the chain takes the archive's name with one rename of its first part: the
    // name always opens, to the archive as the disk held it or as memory holds it.
    const std::u16string side = SideFileName(FFileName);
    if (side.empty()) {
        throw Exception("TArcHugeFile.SetInMemory - no free name beside " + WideToAnsi(FFileName));
    }
    std::vector<std::u16string> names;
    for (size_t i = 0; i < PartFiles.size(); ++i) {
        names.push_back(i == 0 ? side : side + WideDecimal(static_cast<long long>(i)));
    }
    std::vector<std::unique_ptr<TArcAbstractFile>> parts;
    const auto dropWritten = [&] {
        parts.clear();
        for (const auto &name : names) {
            HostDeleteFile(name);
        }
    };
    try {
        for (size_t i = 0; i < PartFiles.size(); ++i) {
            TArcAbstractFile &old = *PartFiles[i];
            auto disk = NewPart(names[i], false);
            if (!disk->Open(true)) {
                RaiseLastOSError();
            }
            old.Seek(0, 0);
            disk->CopyFrom(old, 0);
            const int64_t headerOffset = i == 0 ? FStubSize : 0;
            TArcHugeFilePartitionHeader header;
            if (!ReadHeaderAt(*disk, headerOffset, header)) {
                throw Exception("TArcHugeFile.SetInMemory - part " + std::to_string(i) + " has no part header.");
            }
            PutNextName(header, i + 1 < names.size() ? ExtractFileName(names[i + 1]) : std::u16string());
            if (!WriteHeaderOf(*disk, headerOffset, header)) {
                RaiseLastOSError();
            }
            disk->FlushBuffers();
            disk->Seek(old.GetPosition(), 0);
            parts.push_back(std::move(disk));
        }
    } catch (...) {
        dropWritten();
        throw;
    }
    const std::vector<std::u16string> stale = ChainPartNames(FFileName);
    if (!PutSideFileInPlace(side, FFileName)) {
        const int code = HostGetLastError();
        dropWritten();
        throw EOSError(code, "System Error.  Code: " + std::to_string(code) + ".\n" + HostErrorMessage(code));
    }
    parts[0]->Rename(FFileName);
    // Further parts of the chain the disk held before, which the new chain no longer names.
    for (size_t i = 1; i < stale.size(); ++i) {
        if (std::find(names.begin(), names.end(), stale[i]) == names.end()) {
            HostDeleteFile(stale[i]);
        }
    }
    PartFiles = std::move(parts);
    FInMemory = false;
}

int64_t TArcHugeFile::CopyFrom(TArcHugeFile &Source, int64_t Count)
{
    const int64_t sourcePosition = Source.GetPosition();
    const int64_t ownPosition = FPosition;
    int64_t end = 0;
    if (Count > 0) {
        end = sourcePosition + Count;
    } else {
        Source.Seek(0, 0);
        end = Source.GetSize();
    }
    SetSize(0);
    Seek(0, 0);
    std::vector<char> buffer(kCopyStep);
    int64_t total = 0;
    while (Source.GetPosition() < end) {
        const auto n = static_cast<int32_t>(std::min<int64_t>(kCopyStep, end - Source.GetPosition()));
        Source.ReadBuffer(buffer.data(), n);
        WriteBuffer(buffer.data(), n);
        total += n;
    }
    Source.Seek(sourcePosition, 0);
    Seek(ownPosition, 0);
    return total;
}

void TArcHugeFile::SaveToStream(TStream &Stream)
{
    const int64_t ownPosition = FPosition;
    const int64_t streamPosition = Stream.GetPosition();
    TArcHugeFilePartitionHeader header;
    InitPartHeader(header);
    Stream.WriteBuffer(&header, kPartHeaderSize);
    Seek(0, 0);
    std::vector<char> buffer(kCopyStep);
    int64_t remaining = FSize;
    while (remaining > 0) {
        const auto n = static_cast<int32_t>(std::min<int64_t>(kCopyStep, remaining));
        ReadBuffer(buffer.data(), n);
        Stream.WriteBuffer(buffer.data(), n);
        remaining -= n;
    }
    Seek(ownPosition, 0);
    Stream.Seek(streamPosition, soBeginning);
}

void TArcHugeFile::LoadFromStream(TStream &Stream)
{
    const int64_t ownPosition = FPosition;
    const int64_t streamPosition = Stream.GetPosition();
    Stream.Seek(0, soBeginning);
    TArcHugeFilePartitionHeader header;
    std::memset(&header, 0, sizeof header);
    if (Stream.Read(&header, kPartHeaderSize) != kPartHeaderSize || !HasSignature(header.Signature, kPartSignature)) {
        Stream.Seek(streamPosition, soBeginning);
        throw Exception("TArcHugeFile.LoadFromStream - header corrupted or this is not an archive file.");
    }
    SetSize(0);
    Seek(0, 0);
    std::vector<char> buffer(kCopyStep);
    for (;;) {
        const auto n = static_cast<int32_t>(Stream.Read(buffer.data(), kCopyStep));
        if (n <= 0) {
            break;
        }
        WriteBuffer(buffer.data(), n);
    }
    Seek(ownPosition, 0);
    Stream.Seek(streamPosition, soBeginning);
}

bool TArcHugeFile::CopyFile(const std::u16string &NewName)
{
    if (FInMemory) {
        if (PartFiles.size() > 1) {
            throw Exception("TArcHugeFile.CopyFile - Cannot copy memory archive file.");
        }
        const int64_t ownPosition = FPosition;
        TArcHugeFile target(NewName, false, true, false, -1);
        if (!target.Open(true, false)) {
            return false;
        }
        target.CopyFrom(*this, 0);
        target.Close();
        Seek(ownPosition, 0);
        return true;
    }
    const std::u16string oldFolder = ExtractFilePath(FFileName);
    const std::u16string oldName = ExtractFileName(FFileName);
    const std::u16string newFolder = ExtractFilePath(NewName);
    const std::u16string newName = ExtractFileName(NewName);
    if (!HostCopyFile(FFileName, NewName, false)) {
        return false;
    }
    std::u16string current = NewName;
    int64_t headerOffset = FStubSize;
    std::set<std::u16string> seen{oldName};
    for (;;) {
        TArcDiskFile part(current, FReadOnly, FExclusive);
        TArcHugeFilePartitionHeader header;
        if (!part.Open(false)) {
            return false;
        }
        if (!ReadHeaderAt(part, headerOffset, header)) {
            return headerOffset == FStubSize && current == NewName; // no chain behind a plain first file
        }
        const std::u16string next = NextNameOf(header);
        if (next.empty()) {
            return true;
        }
        const std::u16string newNext = ReplaceAllIgnoreCaseAscii(next, oldName, newName);
        TArcHugeFilePartitionHeader nextHeader;
        if (!IsPlainPartName(next) || !IsPlainPartName(newNext) || !seen.insert(next).second ||
            !ReadHeaderOfFile(oldFolder + next, 0, nextHeader)) {
            return false;
        }
        if (!HostCopyFile(oldFolder + next, newFolder + newNext, false)) {
            return false;
        }
        PutNextName(header, newNext);
        if (!WriteHeaderOf(part, headerOffset, header)) {
            return false;
        }
        current = newFolder + newNext;
        headerOffset = 0;
    }
}

bool TArcHugeFile::RenameFile(const std::u16string &NewName)
{
    const std::u16string folder = ExtractFilePath(FFileName);
    const std::u16string oldName = ExtractFileName(FFileName);
    const std::u16string newName = ExtractFileName(NewName);
    if (FInMemory) {
        if (PartFiles.empty()) {
            throw Exception("TArcHugeFile.RenameFile - No memory files exist.");
        }
    } else if (!HostMoveFile(FFileName, folder + newName)) {
        return false;
    }
    if (!PartFiles.empty()) {
        PartFiles[0]->Rename(folder + newName);
    }
    FFileName = folder + newName;

    std::u16string current = FFileName;
    int64_t headerOffset = FStubSize;
    std::set<std::u16string> seen{oldName};
    for (size_t index = 0;; ++index) {
        // Held parts are read and written through their own objects: a second open of an exclusive part
        // would be refused, and a memory part has no file.
        std::unique_ptr<TArcDiskFile> opened;
        TArcAbstractFile *part = index < PartFiles.size() ? PartFiles[index].get() : nullptr;
        if (part == nullptr) {
            if (FInMemory) {
                return false;
            }
            opened = std::make_unique<TArcDiskFile>(current, FReadOnly, FExclusive);
            if (!opened->Open(false)) {
                return false;
            }
            part = opened.get();
        }
        TArcHugeFilePartitionHeader header;
        const int64_t position = part->GetPosition();
        const bool valid = ReadHeaderAt(*part, headerOffset, header);
        part->Seek(position, 0);
        if (!valid) {
            return index == 0; // a plain first file has no chain behind it
        }
        const std::u16string next = NextNameOf(header);
        if (next.empty()) {
            return true;
        }
        const std::u16string newNext = ReplaceAllIgnoreCaseAscii(next, oldName, newName);
        if (!IsPlainPartName(next) || !IsPlainPartName(newNext) || !seen.insert(next).second) {
            return false;
        }
        TArcAbstractFile *heldNext = index + 1 < PartFiles.size() ? PartFiles[index + 1].get() : nullptr;
        if (FInMemory) {
            if (heldNext == nullptr) {
                return false;
            }
            heldNext->Rename(folder + newNext);
        } else {
            TArcHugeFilePartitionHeader nextHeader;
            if (heldNext == nullptr && !ReadHeaderOfFile(folder + next, 0, nextHeader)) {
                return false;
            }
            if (!HostMoveFile(folder + next, folder + newNext)) {
                return false;
            }
            if (heldNext != nullptr) {
                heldNext->Rename(folder + newNext);
            }
        }
        PutNextName(header, newNext);
        if (!WriteHeaderOf(*part, headerOffset, header)) {
            if (!FInMemory) {
                HostMoveFile(folder + newNext, folder + next);
            }
            if (heldNext != nullptr) {
                heldNext->Rename(folder + next);
            }
            return false;
        }
        current = folder + newNext;
        headerOffset = 0;
    }
}

bool TArcHugeFile::DeleteFile()
{
    if (FInMemory) {
        PartFiles.clear();
        FSize = 0;
        return true;
    }
    const std::u16string folder = ExtractFilePath(FFileName);
    std::u16string current = FFileName;
    int64_t headerOffset = FStubSize;
    std::set<std::u16string> seen{ExtractFileName(FFileName)};
    for (bool first = true;; first = false) {
        TArcHugeFilePartitionHeader header;
        bool valid = false;
        {
            TArcDiskFile part(current, true, false);
            if (!part.Open(false)) {
                return false;
            }
            valid = ReadHeaderAt(part, headerOffset, header);
        }
        // The first file is the one the caller named; a further part is deleted only when it is one.
        if (!valid && !first) {
            return false;
        }
        if (!HostDeleteFile(current)) {
            return false;
        }
        const std::u16string next = valid ? NextNameOf(header) : std::u16string();
        if (next.empty()) {
            return true;
        }
        if (!IsPlainPartName(next) || !seen.insert(next).second) {
            return false;
        }
        current = folder + next;
        headerOffset = 0;
    }
}

int64_t GetMaxFileSize(const std::u16string &FileName)
{
    std::string fileSystem;
    if (!HostGetFileSystemName(FileName, fileSystem)) {
        return 0;
    }
    if (fileSystem == "FAT32") {
        return 4294967295LL;
    }
    if (fileSystem == "NTFS") {
        return 9223372036854775806LL;
    }
    if (fileSystem == "FAT16" || fileSystem == "FAT") {
        return 2147483647LL;
    }
    if (fileSystem == "FS_UDF") {
        uint64_t freeBytes = 0;
        return HostGetDiskFreeSpace(FileName, freeBytes) ? static_cast<int64_t>(freeBytes) : 0;
    }
    return 0; // "CDFS" and every file system the table does not know
}
