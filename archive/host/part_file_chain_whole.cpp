// The chain of part files as a whole: moved between memory and disk, saved to and loaded from a
// single-part image, copied, renamed and deleted with all its parts.
#include "archive/host/part_file_chain.h"

#include "archive/host/format_signatures.h"
#include "archive/host/host_codepage.h"
#include "archive/host/host_files.h"
#include "archive/host/os_error.h"
#include "archive/host/side_files.h"
#include "archive/host/writer_lock.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

namespace {

// Bytes moved per round by the copy loops below, small enough for the int32_t counts of Read and
// Write. A content of 1200000 bytes goes in rounds of 524288, 524288 and 151424.
constexpr int32_t kCopyStep = 524288;

} // namespace

// Builds a replacement for each held part and swaps the whole list in at the end, so an exception
// on the way leaves the chain on its old parts and FInMemory as it was.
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
            // The chain's sizes and positions were worked out from the part held in memory, so a
            // disk file of another length cannot stand in for it.
            if (moved->GetSize() != old->GetSize()) {
                throw Exception("TArcHugeFile.SetInMemory - the file on disk has changed: " +
                                Utf16ToUtf8(old->FileName()));
            }
        } else {
            old->Seek(0, soBeginning);
            moved->CopyFrom(*old, 0);
        }
        moved->Seek(old->GetPosition(), soBeginning);
        parts.push_back(std::move(moved));
    }
    PartFiles = std::move(parts);
    FInMemory = Value;
}

// FReadOnly changes last: when the stub cannot be fetched, the exception leaves the chain
// read-only, and WriteMemoryToDisk is never reached with a first part that lacks its leading
// bytes.
void TArcHugeFile::SetReadOnly(bool Value)
{
    // HeldFrom above 0 means that the memory part starts behind that many bytes of its file. With
    // 4096, a disk file of 4000 bytes is refused by the size test below before TakeLeadingBytes is
    // tried. The cast there relies on the parts being memory files while FInMemory is set.
    if (!Value && FInMemory && !PartFiles.empty() && PartFiles[0]->HeldFrom() > 0) {
        TArcDiskFile disk(PartFiles[0]->FileName(), true, false);
        if (!disk.Open(false)) {
            RaiseLastOSError();
        }
        // Only a stub that has not changed since the chain was read fits the archive held in memory.
        if (disk.GetSize() < PartFiles[0]->HeldFrom() ||
            !static_cast<TArcMemoryFile &>(*PartFiles[0]).TakeLeadingBytes(disk)) {
            throw Exception("TArcHugeFile.SetReadOnly - the file on disk has changed: " +
                            Utf16ToUtf8(PartFiles[0]->FileName()));
        }
    }
    FReadOnly = Value;
}

// Works in a fixed order: lock the side name, write and flush each part, list the old chain's
// parts, rename, then delete what the old chain leaves over. Up to the rename a failure removes
// the side files and leaves the members untouched, so the archive in memory stays usable.
void TArcHugeFile::WriteMemoryToDisk()
{
    // The parts are written beside the archive under side names, each part's header naming the next
    // by its new name, and the chain takes the archive's name with one rename of its first part: the
    // name always opens, to the archive as the disk held it or as memory holds it.
    const std::u16string side = SideFileName(FFileName);
    if (side.empty()) {
        throw Exception("TArcHugeFile.SetInMemory - no free name beside " + Utf16ToUtf8(FFileName));
    }
    std::vector<std::u16string> names;
    for (size_t i = 0; i < PartFiles.size(); ++i) {
        // For a side name S and three parts the names are S, S1 and S2. They are settled before
        // anything is written because each header needs the name of the part after it.
        names.push_back(i == 0 ? side : side + WideDecimal(static_cast<long long>(i)));
    }
    // The new first part is held for writing before it exists under the archive's name (see
    // HandOverWriterLock).
    ArchiveWriterLock sideLock;
    std::vector<std::unique_ptr<TArcAbstractFile>> parts;
    // Lets go of the part objects and the lock before deleting, so that nothing here still holds a
    // file being removed. It goes through all planned names, including those that an early failure
    // kept from being created, and so ignores the results.
    const auto dropWritten = [&] {
        parts.clear();
        sideLock.Release();
        for (const auto &name : names) {
            HostDeleteFile(name);
        }
    };
    try {
        sideLock.Acquire(side, true, "TArcHugeFile.SetInMemory");
        for (size_t i = 0; i < PartFiles.size(); ++i) {
            TArcAbstractFile &old = *PartFiles[i];
            auto disk = NewPart(names[i], false);
            if (!disk->Open(true)) {
                RaiseLastOSError();
            }
            old.Seek(0, soBeginning);
            disk->CopyFrom(old, 0);
            // Only the first part has the stub in front of its header; a further part starts with
            // the header itself.
            const int64_t headerOffset = i == 0 ? FStubSize : 0;
            TArcHugeFilePartitionHeader header;
            if (!ReadHeaderAt(*disk, headerOffset, header)) {
                throw Exception("TArcHugeFile.SetInMemory - part " + std::to_string(i) + " has no part header.");
            }
            // The copied header still names the next part of the old chain. Without this step the
            // new first part would lead into the old files; the last part gets an empty name,
            // which ends the chain.
            PutNextName(header, i + 1 < names.size() ? ExtractFileName(names[i + 1]) : std::u16string());
            if (!WriteHeaderOf(*disk, headerOffset, header)) {
                RaiseLastOSError();
            }
            // Flushed while the file still bears its side name, so that the rename comes after the
            // content and not before it.
            disk->FlushBuffers();
            disk->Seek(old.GetPosition(), soBeginning);
            parts.push_back(std::move(disk));
        }
    } catch (...) {
        dropWritten();
        throw;
    }
    // Listed before the rename, since afterwards FFileName leads to the new chain and the names of
    // the old parts can no longer be found from it.
    const std::vector<std::u16string> stale = ChainPartNames(FFileName);
    if (!PutSideFileInPlace(side, FFileName)) {
        // Kept before the cleanup, whose own file calls may overwrite errno; for the same reason
        // RaiseLastOSError would come too late after it.
        const int code = errno;
        dropWritten();
        throw EOSError(code, "System Error.  Code: " + std::to_string(code) + ".\n" + HostErrorMessage(code));
    }
    // The file already has its new name; this brings the part object, opened under the side name,
    // in line with it.
    parts[0]->Rename(FFileName);
    // Further parts of the chain the disk held before, which the new chain no longer names.
    for (size_t i = 1; i < stale.size(); ++i) {
        if (std::find(names.begin(), names.end(), stale[i]) == names.end()) {
            HostDeleteFile(stale[i]);
        }
    }
    PartFiles = std::move(parts);
    FInMemory = false;
    FWriterLock = std::move(sideLock);
}

// Replaces the content and puts both positions back afterwards. Source must be another object,
// because this file is emptied before the first byte is read. With Source at position 100 a Count
// of 50 copies bytes 100 to 149, while a Count of 0 rewinds Source and takes it whole.
int64_t TArcHugeFile::CopyFrom(TArcHugeFile &Source, int64_t Count)
{
    const int64_t sourcePosition = Source.GetPosition();
    const int64_t ownPosition = FPosition;
    int64_t end = 0;
    if (Count > 0) {
        end = sourcePosition + Count;
    } else {
        Source.Seek(0, soBeginning);
        end = Source.GetSize();
    }
    SetSize(0);
    Seek(0, soBeginning);
    std::vector<char> buffer(kCopyStep);
    int64_t total = 0;
    while (Source.GetPosition() < end) {
        const auto n = static_cast<int32_t>(std::min<int64_t>(kCopyStep, end - Source.GetPosition()));
        Source.ReadBuffer(buffer.data(), n);
        WriteBuffer(buffer.data(), n);
        total += n;
    }
    Source.Seek(sourcePosition, soBeginning);
    Seek(ownPosition, soBeginning);
    return total;
}

// Writes the image at the stream's current position and then returns the stream to that position,
// the start of the image. The data is read through logical positions, so neither the stub nor the
// headers between parts get into it: a content of 1000 bytes gives an image of 1280.
void TArcHugeFile::SaveToStream(TStream &Stream)
{
    const int64_t ownPosition = FPosition;
    const int64_t streamPosition = Stream.GetPosition();
    TArcHugeFilePartitionHeader header;
    InitPartHeader(header);
    Stream.WriteBuffer(&header, kPartHeaderSize);
    Seek(0, soBeginning);
    std::vector<char> buffer(kCopyStep);
    int64_t remaining = FSize;
    while (remaining > 0) {
        const auto n = static_cast<int32_t>(std::min<int64_t>(kCopyStep, remaining));
        ReadBuffer(buffer.data(), n);
        Stream.WriteBuffer(buffer.data(), n);
        remaining -= n;
    }
    Seek(ownPosition, soBeginning);
    Stream.Seek(streamPosition, soBeginning);
}

// Reads from the start of the stream, wherever it stands, and takes everything behind the header
// as data. The header is checked before SetSize(0), so a stream without the signature leaves the
// present content alone. The image's own part size is not taken over.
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
    Seek(0, soBeginning);
    std::vector<char> buffer(kCopyStep);
    for (;;) {
        const auto n = static_cast<int32_t>(Stream.Read(buffer.data(), kCopyStep));
        if (n <= 0) {
            break;
        }
        WriteBuffer(buffer.data(), n);
    }
    Seek(ownPosition, soBeginning);
    Stream.Seek(streamPosition, soBeginning);
}

// A chain in memory is written out as logical content into a newly created file. A chain on disk
// is copied file by file, and each copy's header is then pointed at the copy of the next part.
// When a later part fails, the result is false and the copies made so far remain.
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
        Seek(ownPosition, soBeginning);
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
    // Names already visited. Headers that lead from A to A1 and back to A would otherwise keep the
    // walk going for ever; the second A fails to insert and ends it with false.
    std::set<std::u16string> seen{oldName};
    for (;;) {
        TArcDiskFile part(current, FReadOnly, FExclusive);
        TArcHugeFilePartitionHeader header;
        if (!part.Open(false)) {
            return false;
        }
        if (!ReadHeaderAt(part, headerOffset, header)) {
            // Without a stub the offset is 0 for each part, so the name is needed as well to tell
            // the first file from a later one.
            return headerOffset == FStubSize && current == NewName; // no chain behind a plain first file
        }
        const std::u16string next = NextNameOf(header);
        if (next.empty()) {
            return true;
        }
        // Carries the new name into the part names: renaming data.arc to copy.arc turns data.arc1
        // into copy.arc1. A part name that does not contain the old name stays as it is.
        const std::u16string newNext = ReplaceAllIgnoreCaseAscii(next, oldName, newName);
        TArcHugeFilePartitionHeader nextHeader;
        // Tested before the copy is made: a header can name any file, and only one that itself
        // begins with a part header counts as the next part.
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

// Renames within the present folder; a folder given in NewName is ignored. The first file takes
// its name at once, then the walk renames each further part and corrects the header that names it.
// In memory only the names and headers change.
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
        // Parts that the chain does not hold open are reached by name on disk; in memory there is
        // nothing further to reach.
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
        // ReadHeaderAt moves the part's position, which belongs to the chain when the part is a
        // held one, so it is put back.
        const int64_t position = part->GetPosition();
        const bool valid = ReadHeaderAt(*part, headerOffset, header);
        part->Seek(position, soBeginning);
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
            // A next part that is not held has yet to prove itself by its header before it is
            // renamed.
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
            // The header on record still names the old file, so the move is taken back to keep
            // that link working.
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

// In memory this drops the parts and touches no disk file. On disk it follows the headers, and
// each header must be read before its file goes, because the link to the next part is kept nowhere
// else.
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
        // The first file is the one the caller named; a further part is deleted only when it is one. A
        // first file whose writer lock this process holds stays: a creation empties it in its place, and
        // the lock goes on guarding the name.
        if (!valid && !first) {
            return false;
        }
        if (!(first && HostHoldsWriterLock(current)) && !HostDeleteFile(current)) {
            return false;
        }
        // A first file without a part header ends the walk here with true, after its own deletion.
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
    HostVolumeKind kind = HostVolumeKind::Other;
    if (!HostVolumeKindOf(FileName, kind)) {
        return 0;
    }
    switch (kind) {
    case HostVolumeKind::LargeFiles:
        return 9223372036854775806LL;
    case HostVolumeKind::Fat32:
        // FAT32 keeps a file's size in 32 bits, so one byte less than 4 GiB is the most.
        return 4294967295LL;
    case HostVolumeKind::Udf: {
        // Here the limit is the space free at the moment of the call, so two calls may give
        // different answers.
        uint64_t freeBytes = 0;
        return HostGetDiskFreeSpace(FileName, freeBytes) ? static_cast<int64_t>(freeBytes) : 0;
    }
    case HostVolumeKind::ReadOnlyDisc:
    case HostVolumeKind::Other:
        break;
    }
    return 0; // a disc, and every file system the table does not know
}
