#pragma once

#include "archive/cipher/arc_stream.h"
#include "archive/codecs/compression_levels.h"
#include "archive/directory/directory_manager.h"
#include "archive/directory/directory_table.h"
#include "archive/host/writer_lock.h"
#include "archive/pages/arc_result_codes.h"
#include "archive/pages/engine_arrays.h"
#include "archive/pages/file_page_maps.h"
#include "archive/pages/free_space_manager.h"
#include "archive/pages/page_file_manager.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The key under which the archive takes two names of one folder (without folder, 8-bit as stored) as the
// same name: letter case aside, and cut where the stored name is cut. Equal keys, one element.
std::string StoredNameKey(std::string_view Name);

using TArcNoCancelProgressEvent = std::function<void(void *Sender, double PercentDone)>;

// A deletion that took the file's name away but could not give its pages back: the archive holds them
// as in use until the next opening for writing gives back every page that nothing names.
class EDeletedWithDamage : public Exception
{
public:
    using Exception::Exception;
};

// One open handle of a stored file.
struct TUserFileHandle {
    int32_t FileID = -1;
    int64_t Position = 0;
    uint32_t Mode = 0;
    std::string Key; // the file's own key when it has a password; wiped on release
    // A file opened for creation is written under a pending name; it takes Target's place when the
    // handle is closed, unless a write through the handle failed (Failed). One made in place (InPlace,
    // in an archive that holds its writes) already bears Target; a failed one is removed all the same.
    std::u16string Target;
    bool Failed = false;
    bool InPlace = false;
    ~TUserFileHandle();
};

// One open archive's files and folders: a single host file, a chain of part files or an archive behind an
// executable stub, holding a tree of folders and files behind handle-based file functions, and the
// replacement of stored files and of the whole archive. The archive object (TArchiveFileSystem,
// archive/archive_file_system.h) adds its events and the operations on the archive as a whole. Not safe
// for concurrent use: callers serialise (the program holds its archive lock around every call). An
// archive opened for writing holds its file's writer lock (writer_lock.h) for its whole life, so one
// writer at a time works on it; a second one is refused with EArchiveInUse.
class ArchiveFiles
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
    virtual ~ArchiveFiles();
    ArchiveFiles(const ArchiveFiles &) = delete;
    ArchiveFiles &operator=(const ArchiveFiles &) = delete;

    // The archive object.
    TArcCompressionLevel GetCompressionLevel() const;
    void SetCompressionLevel(TArcCompressionLevel Value);
    bool GetEncrypted() const;
    bool InMemory() const { return FInMemory; }
    void SetInMemory(bool Value);
    const std::u16string &Password() const { return FPassword; }
    const std::u16string &FileName() const { return FFileName; }
    bool ReadOnly() const { return FReadOnly; }
    bool Exclusive() const { return FExclusive; }
    int32_t LastError() const { return FLastError; }

    // Handle functions.
    // An existing file of that name is replaced only once the new (empty) file exists: until then it
    // keeps its content. kArcFileNotReplaced when it is open or a folder. A name the engine keeps for
    // its changes in progress (IsPendingStoredPath, stored_file_swap.h) is refused (-1), as FileOpen
    // refuses it for creation.
    int32_t FileCreate(const std::u16string &FileName, const std::u16string &Password = {},
                       const std::u16string &Question = {}, const std::u16string &Answer = {});
    // Opened for creation (kArcModeCreate), the file is written under a pending name and takes its own
    // name, replacing a file of that name, when the handle is closed: the name never shows a file that
    // is not whole. A write through the handle that fails, or FileDiscard, leaves the name as it was.
    int32_t FileOpen(const std::u16string &FileName, uint32_t Mode, const std::u16string &Password = {},
                     const std::u16string &Question = {}, const std::u16string &Answer = {});
    // False when a file opened for creation through the handle could not take its name (it is dropped,
    // the name keeps what it had); raises when the disk refused a write of the change.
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
    bool FileExists(const std::u16string &FileName);
    uint32_t FileGetAttr(const std::u16string &FileName);
    int32_t FileSetAttr(const std::u16string &FileName, uint32_t Attr);
    int32_t FileAge(const std::u16string &FileName);
    int32_t FileGetDate(int32_t Handle);
    int32_t FileSetDate(int32_t Handle, int32_t Age);
    bool IsFileEncrypted(const std::u16string &FileName);
    bool GetPasswordHeader(const std::u16string &FileName, TPasswordHeader &Header);
    void SetPasswordHeader(const std::u16string &FileName, const TPasswordHeader &Header);
    bool IsPasswordValid(const std::u16string &FileName, const std::u16string &Password);
    std::u16string GetControlQuestion(const std::u16string &FileName);
    bool RestorePasswordByControlAnswer(const std::u16string &FileName, const std::u16string &Answer,
                                        std::u16string &Password);
    // The size of a stored file, -1 when it is missing.
    int64_t FileSizeOf(const std::u16string &FileName);
    // The whole path, as stored, of the file or folder that FileName names (the archive compares names
    // without regard to letter case and cuts them at the stored length); empty when there is none.
    std::u16string StoredPathOf(const std::u16string &FileName) const;

    // Names and folders.
    // Raises EDeletedWithDamage when the file is gone but its pages could not be given back (they are, by the
    // next opening for writing); other exceptions leave the file where it was.
    bool DeleteFile(const std::u16string &FileName);
    // A file is refused a pending name (IsPendingStoredPath); a folder is not, as only files of such names are
    // removed as leftovers.
    bool RenameFile(const std::u16string &OldName, const std::u16string &NewName);
    int32_t FindFirst(const std::u16string &Path, uint32_t Attr, TSearchRec &F);
    int32_t FindNext(TSearchRec &F);
    void FindClose(TSearchRec &F);
    std::u16string GetCurrentDir() const;
    bool SetCurrentDir(const std::u16string &Dir);
    bool CreateDir(const std::u16string &Dir);
    bool ForceDirectories(const std::u16string &Dir);
    bool RemoveDir(const std::u16string &Dir);
    bool DirectoryExists(const std::u16string &Name);
    int64_t DiskSize() const;
    int64_t DiskFree() const;
    int64_t Size() const { return DiskSize(); }
    std::u16string CurrentDir() const { return GetCurrentDir(); }

    // The managers, for callers that work below the handle functions (and for tests).
    TPageFileManager *PFMHandle() const { return FPageFileManager.get(); }
    TFreeSpaceManager *FSMHandle() const { return FFreeSpaceManager.get(); }
    TDIRManager *DMHandle() const { return FDIRManager.get(); }
    TUserFilePageMapManager *UFMHandle() const { return FUserFilePageMapManager.get(); }

    // For the replacement of stored files (stored_file_swap.h): PendingStoredName hands a pending name out,
    // and one file may then be made under it (the engine's own, see AdmitsNewName); StoredFileReadsBack
    // reads pages into the archive's room for them, kept from one file to the next.
    void GrantPendingName(const std::u16string &Name) { FPendingGiven = Name; }
    std::vector<uint8_t> &ReadBackRoom() { return FReadBackRaw; }

    // Asked for the password of a file that the given one does not open, and told of a write that found
    // the disk full; the archive object turns both into its events. Here the password prompt of
    // password_prompt.h answers, and a full disk has nobody to tell.
    virtual void DoOnPassword(const std::u16string &FileName, std::u16string &NewPassword, bool &SkipFile);
    virtual void DoOnDiskFull();

protected:
    // For the operations on the archive as a whole, which rebuild it elsewhere and put the result in its
    // place, and read stored pages as they are.
    void SetLastError(int32_t Code) { FLastError = Code; }
    TUserFileHandle *HandleOf(int32_t Handle) const { return FFileHandles->Find(Handle); }
    // The page key of a file: its own key when it has a password, else the archive's (empty here).
    static const std::string &FileKey(const TDirectoryElement &e, const TUserFileHandle &h);
    void InternalReopen(TStream &Stream);
    // Closes every handle and frees the managers, before they are made anew.
    void ReleaseManagers();
    // The right to write this archive's file, for the archive that takes the file's place.
    ArchiveWriterLock HandOverWriterLock() { return std::move(FWriterLock); }
    // The content held in memory becomes Image, an archive whose pages are under Key, with NewPassword when
    // ChangePassword; Image and Key are wiped.
    void TakeImage(TMemoryStream &Image, std::string &Key, bool ChangePassword, const std::u16string &NewPassword);
    // A rebuilt file has taken this archive's name, its managers released: it is opened anew under Lock,
    // with NewPassword when ChangePassword.
    void TakeRebuiltFile(ArchiveWriterLock Lock, bool ChangePassword, const std::u16string &NewPassword);

private:
    void InternalCreate();
    void CloseAllFiles();
    // The right to write the file at FFileName (an archive opened for reading holds none); declared
    // first, so it is released after everything else at destruction.
    ArchiveWriterLock FWriterLock;
    // A reader's share of it, held while the pages on the disk are followed (an archive read into memory
    // lets it go once the copy is taken).
    ArchiveReaderLock FReaderLock;
    std::unique_ptr<TPageFileManager> FPageFileManager;
    std::unique_ptr<TDIRManager> FDIRManager;
    std::unique_ptr<TFreeSpaceManager> FFreeSpaceManager;
    std::unique_ptr<TUserFilePageMapManager> FUserFilePageMapManager;
    bool FReadOnly = false;
    std::u16string FPassword;
    std::u16string FFileName;
    bool FInMemory = false;
    int32_t FLastError = kArcOk;
    // An archive created over an existing one is made under a side name and takes the name when the
    // object ends normally (not on the way out of an exception that began after it was made): the old
    // archive stays until the new one is whole.
    bool FCreateOver = false;
    // Deletes the pending files of replacements that an earlier run did not finish (archives opened for
    // writing only).
    void ClearPendingFiles();
    // Files still open for creation when the archive is closed were never finished: they are dropped.
    void DropPendingCreates();
    // A file opened for creation takes its name: false (and the file dropped) when it does not read back
    // whole or its name is held by a folder or an open file.
    bool FinishCreate(const TUserFileHandle &Record);
    bool CloseHandle(int32_t Handle, bool Finish);
    // Whether a file may be made under FileName: any name but a pending one, which only the engine's own file
    // of a change in progress takes (the name PendingStoredName handed out last, once).
    bool AdmitsNewName(const std::u16string &FileName);
    // FileCreate once FileName's element (Existing, -1 for none) is known.
    int32_t CreateOver(const std::u16string &FileName, int32_t Existing, const std::u16string &Password,
                       const std::u16string &Question, const std::u16string &Answer);
    void Open(const std::u16string &FileName, uint16_t Mode, const std::u16string &Password,
              const std::u16string &Question, const std::u16string &Answer, TArcCompressionLevel Level,
              int32_t PageSize, int32_t ExtentPageCount, int64_t PartFileSize);
    uint8_t FileEncType(const TDirectoryElement &e) const;
    void ZeroTailOfLastPage(TDirectoryElement &e, const TUserFileHandle &h);
    // FileRead's page loops: n bytes from Position (within the first page) into out.
    int32_t ReadPagesOneByOne(const TIntegerArray &pages, int64_t Position, int32_t n, const std::string &key,
                              uint8_t *out);
    int32_t ReadPagesInRuns(const TIntegerArray &pages, int64_t Position, int32_t n, const std::string &key,
                            uint8_t *out);
    TFFPage FWritePage;                     // FileWrite's page, kept for the next write (wiped after each)
    TIntegerArray FWritePages{0, 10, 1000}; // FileWrite's page numbers, kept with their room for the next write
    std::unique_ptr<TSortedPtrArray<TUserFileHandle>> FFileHandles;
    bool FExclusive = false;
    uint16_t FOpenMode = 0;
    bool FCreateFailed = false;  // a file opened for creation could not take its name
    int FExceptionsAtCreate = 0; // std::uncaught_exceptions() when the object was made
    // The name PendingStoredName handed out last, until a file is made under it (see AdmitsNewName).
    std::u16string FPendingGiven;
    // StoredFileReadsBack's room for the pages it reads from the disk, kept for the next file made: a
    // create of many small files reads one back at each close, and a new buffer each time cost more than
    // the read. Pages as they lie on the disk, as ReadPagesInRuns keeps them unwiped.
    std::vector<uint8_t> FReadBackRaw;
};

// Opens the archive once on disk to prove a password: true for an archive without password or when the
// password opens its password header. A wrong password of an encrypted archive raises the page layer's
// message.
bool IsPasswordValid(const std::u16string &FileName, const std::u16string &Password);
