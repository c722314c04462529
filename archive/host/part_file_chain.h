#pragma once

#include "archive/cipher/arc_stream.h"
#include "archive/host/host_file.h"
#include "archive/host/part_header.h"
#include "archive/host/writer_lock.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One logical byte stream kept in a chain of part files, on disk or in memory, whose first part may stand
// behind arbitrary bytes (a stub, such as the executable the archive was appended to). Maps logical
// positions to parts, grows and shrinks the chain, and copies, renames and deletes whole chains.
// One thread at a time; the archive's users serialize their calls.
class TArcHugeFile
{
public:
    // PartitionSize -1: as large as the volume allows. Raises when the part size is below 380.
    TArcHugeFile(std::u16string FileName, bool bReadOnly, bool bExclusive, bool bInMemory, int64_t PartitionSize);
    ~TArcHugeFile();
    TArcHugeFile(const TArcHugeFile &) = delete;
    TArcHugeFile &operator=(const TArcHugeFile &) = delete;

    bool Open(bool bCreate, bool bIgnoreErrors);
    void Close();
    void FlushBuffers();

    int32_t Read(void *Buffer, int32_t Count);
    int32_t Write(const void *Buffer, int32_t Count);
    int64_t Seek(int64_t Offset, int Origin);
    void ReadBuffer(void *Buffer, int32_t Count);
    // The Count bytes at Position where one in-memory part holds them all; null otherwise (read them).
    // Valid until the file is next changed.
    const uint8_t *View(int64_t Position, int32_t Count);
    void WriteBuffer(const void *Buffer, int32_t Count);
    int64_t GetPosition() const { return FPosition; }
    void SetPosition(int64_t Value) { Seek(Value, soBeginning); }
    int64_t GetSize() const { return FSize; }
    void SetSize(int64_t NewSize);

    bool InMemory() const { return FInMemory; }
    // Moving a writable archive out of memory puts its content in the place of the disk files in one
    // rename (see WriteMemoryToDisk), holding the new first file's writer lock from before the rename.
    void SetInMemory(bool Value);
    // That writer lock, for the archive's writer to keep from now on (not held when no writable chain
    // went to disk); the chain lets go of one nobody took when it is closed.
    ArchiveWriterLock HandOverWriterLock() { return std::move(FWriterLock); }

    // Replaces this file's content with Count bytes of Source from its position (Count <= 0: all of it).
    int64_t CopyFrom(TArcHugeFile &Source, int64_t Count);
    // A single-part image of the logical content: a fresh part header, then the data.
    void SaveToStream(TStream &Stream);
    void LoadFromStream(TStream &Stream);

    bool CopyFile(const std::u16string &NewName);
    bool RenameFile(const std::u16string &NewName);
    bool DeleteFile();

    const std::u16string &FileName() const { return FFileName; }
    bool Exclusive() const { return FExclusive; }
    void SetExclusive(bool Value) { FExclusive = Value; }
    bool ReadOnly() const { return FReadOnly; }
    // A chain in memory that becomes writable takes its stub from the disk first: writing the chain back
    // must put the stub back with it.
    void SetReadOnly(bool Value);
    // Why the last Open found no chain when the system refused to open one of its files (an errno); 0
    // when the files opened but did not hold a chain.
    int OpenError() const { return FOpenError; }
    // Where the last Open found the chain broken: the path of the part file it stopped at (the first file,
    // or one that the part before it names), and for a part that opened, what is wrong with it ("holds no
    // part header", ...; empty when the system refused it, see OpenError). Empty: no break was met.
    const std::u16string &BrokenPart() const { return FBrokenPart; }
    const std::string &PartDamage() const { return FPartDamage; }
    // "its part NAME" (NAME without folder) when the break lies in a part after the first; empty when
    // the first file itself is what did not open, which messages name already.
    std::string BrokenPartWords() const;
    // What the chain's own messages say when the last Open found no chain: EOSError with the system's
    // reason for a part it refused ("File NAME cannot be opened: [its part P: ]REASON"), "File NAME has
    // corrupted header." for a first file that holds no chain, and "File NAME is damaged: its part P ..."
    // for a later part that is no part of it. ForWriting says the files were to be opened for writing.
    [[noreturn]] void RaiseNotOpened(bool ForWriting) const;
    // Where the open chain ends, in words for a message: "its part chain ends at P, which names no next
    // part" (a full part: its link to the next is lost), "..., which ends after N bytes and ..." (a last
    // part cut short), "..., whose next part Q cannot be opened: REASON" (a reader takes what part of a
    // chain opens), or for a single file "F ends after N bytes". Names without folder.
    std::string EndWords() const;
    // Whether the open chain is an archive's from its start: its bytes begin with the archive file
    // header's signature. A part from the middle of another archive's chain opens as a chain of its own,
    // but begins inside that archive.
    bool BeginsAnArchive();
    int64_t StubSize() const { return FStubSize; }
    int64_t PartitionSize() const { return FPartitionSize; }
    size_t PartCount() const { return PartFiles.size(); }
    const std::u16string &PartFileName(size_t index) const { return PartFiles.at(index)->FileName(); }

private:
    bool InternalOpen(const std::u16string &FileName, bool bCreate, bool bIgnoreErrors);
    void GetFileNoAndOffset(int64_t Position, int64_t &FileNo, int64_t &Offset) const;
    int64_t PhysicalOffset(int64_t FileNo, int64_t Offset) const;
    int64_t RoomAt(int64_t FileNo, int64_t Offset) const;
    // The part that holds FPosition, sought there, with the bytes it holds from there on; null when the
    // position lies past the chain.
    TArcAbstractFile *PartAtPosition(int64_t &Room);
    void InitPartHeader(TArcHugeFilePartitionHeader &Header) const;
    std::unique_ptr<TArcAbstractFile> NewPart(const std::u16string &Name, bool bInMemory) const;
    bool AppendPartFile();
    void DeleteLastPartFile();
    bool OpenFilesChain(const std::u16string &FileName);
    void CalculateStubSize(TArcAbstractFile &File);
    void WriteMemoryToDisk();
    bool WriteHeaderOf(TArcAbstractFile &Part, int64_t HeaderOffset, const TArcHugeFilePartitionHeader &Header);

    std::u16string FFileName;
    bool FExclusive;
    bool FReadOnly;
    bool FInMemory;
    int64_t FPosition = 0;
    int64_t FSize = 0;
    int64_t FPartitionSize;
    int64_t FPartitionDataSize;
    std::vector<std::unique_ptr<TArcAbstractFile>> PartFiles;
    bool IsFileOpen = false;
    int FOpenError = 0;
    std::u16string FBrokenPart;
    std::string FPartDamage;
    ArchiveWriterLock FWriterLock;
    int64_t FStubSize = 0;
};

// The largest part size that the volume holding FileName allows; 0 when unknown.
int64_t GetMaxFileSize(const std::u16string &FileName);
