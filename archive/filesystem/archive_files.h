#pragma once

#include "archive/filesystem/archive_names.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using TArcNoCancelProgressEvent = std::function<void(void *Sender, double PercentDone)>;

// The handle functions of an open archive: stored files opened, created, read, written, sized and closed
// through handles, a file made under a pending name taking its own only once it is whole. Opens the
// archive in its constructor and closes it in its destructor. The archive object (TArchiveFileSystem,
// archive/archive_file_system.h) adds its events and the operations on the archive as a whole. Same
// thread rules as the archive.
class ArchiveFiles : public ArchiveNames
{
public:
    ArchiveFiles(const std::u16string &FileName, uint16_t Mode, bool InMemoryMode, const std::u16string &Password,
                 const std::u16string &Question, const std::u16string &Answer,
                 TArcCompressionLevel DefaultCompressionLevel, int32_t PageSize, int32_t ExtentPageCount,
                 int64_t PartFileSize);
    // Disk mode, 4096-byte pages, 8-page extents, parts as large as the volume allows.
    ArchiveFiles(const std::u16string &FileName, uint16_t Mode, const std::u16string &Password,
                 const std::u16string &Question, const std::u16string &Answer,
                 TArcCompressionLevel DefaultCompressionLevel);
    ~ArchiveFiles() override;

    // An existing file of that name is replaced only once the new (empty) file exists: until then it
    // keeps its content. kArcFileNotReplaced when it is open or a folder. A name the engine keeps for
    // its changes in progress (IsPendingStoredPath, pending_names.h) is refused (-1), as FileOpen
    // refuses it for creation. Raises EReplacedWithDamage when the new file took the name but the old
    // one's room could not be given back (stored_file_swap.h).
    int32_t FileCreate(const std::u16string &FileName, const std::u16string &Password = {},
                       const std::u16string &Question = {}, const std::u16string &Answer = {});
    // Opened for creation (kArcModeCreate), the file is written under a pending name and takes its own
    // name, replacing a file of that name, when the handle is closed: the name never shows a file that
    // is not whole. A write through the handle that fails, or FileDiscard, leaves the name as it was.
    int32_t FileOpen(const std::u16string &FileName, uint32_t Mode, const std::u16string &Password = {},
                     const std::u16string &Question = {}, const std::u16string &Answer = {});
    // False when a file opened for creation through the handle could not take its name (it is dropped,
    // the name keeps what it had); raises when the disk refused a write of the change, and
    // EReplacedWithDamage when the file took its name but the room of the one it replaced could not be
    // given back.
    bool FileClose(int32_t Handle);
    // Closes a handle; a file opened for creation through it is dropped instead of taking its name.
    void FileDiscard(int32_t Handle);
    int32_t FileRead(int32_t Handle, void *Buffer, int32_t Count);
    int32_t FileWrite(int32_t Handle, const void *Buffer, int32_t Count);
    // A position below 0 is refused: the result is -1 and the handle keeps its position.
    int64_t FileSeek(int32_t Handle, int64_t Offset, int32_t Origin);
    int64_t FileSetSize(int32_t Handle, int64_t Size);
    void FlushFileBuffers(int32_t Handle);
    // For a new archive written beside its name that takes it only once finished, or is thrown away: its
    // pages stay in memory and reach the disk in page order at FlushFileBuffers (or whenever some MiB are
    // held) rather than change by change in the order that keeps an archive whole across a crash. Until
    // that flush the file on disk is no archive.
    void HoldWrites(bool On, int64_t BoundBytes = int64_t{16} << 20);
    int32_t FileGetDate(int32_t Handle);
    int32_t FileSetDate(int32_t Handle, int32_t Age);

protected:
    // The page key of a file: its own key when it has a password, else the archive's (empty here).
    static const std::string &FileKey(const TDirectoryElement &e, const TUserFileHandle &h);

private:
    // Files still open for creation when the archive is closed were never finished: they are dropped.
    void DropPendingCreates();
    // A file opened for creation takes its name: false (and the file dropped) when it does not read back
    // whole or its name is held by a folder or an open file.
    bool FinishCreate(const TUserFileHandle &Record);
    bool CloseHandle(int32_t Handle, bool Finish);
    // FileCreate once FileName's element (Existing, -1 for none) is known.
    int32_t CreateOver(const std::u16string &FileName, int32_t Existing, const std::u16string &Password,
                       const std::u16string &Question, const std::u16string &Answer);
    uint8_t FileEncType(const TDirectoryElement &e) const;
    void ZeroTailOfLastPage(TDirectoryElement &e, const TUserFileHandle &h);
    // FileRead's page loops: n bytes from Position (within the first page) into out.
    int32_t ReadPagesOneByOne(const TIntegerArray &pages, int64_t Position, int32_t n, const std::string &key,
                              uint8_t *out);
    int32_t ReadPagesInRuns(const TIntegerArray &pages, int64_t Position, int32_t n, const std::string &key,
                            uint8_t *out);
    TFFPage FWritePage;                     // FileWrite's page, kept for the next write (wiped after each)
    TIntegerArray FWritePages{0, 10, 1000}; // FileWrite's page numbers, kept with their room for the next write
    // StoredFileReadsBack's room for the pages it reads from the disk, kept for the next file made: a
    // create of many small files reads one back at each close, and a new buffer each time cost more than
    // the read. Pages as they lie on the disk, as ReadPagesInRuns keeps them unwiped.
    std::vector<uint8_t> FReadBackRaw;
};
