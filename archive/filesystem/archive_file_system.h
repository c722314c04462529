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

class TArchiveFileSystem;

using TArcProgressEvent = std::function<void(TArchiveFileSystem *Sender, double PercentDone, bool &Cancel)>;
using TArcNoCancelProgressEvent = std::function<void(void *Sender, double PercentDone)>;
using TArcFileProgressEvent =
    std::function<void(TArchiveFileSystem *Sender, double PercentDone, const std::u16string &FileName)>;
using TArcOverwritePromptEvent = std::function<void(TArchiveFileSystem *Sender, const std::u16string &ExistsingFileName,
                                                    const std::u16string &NewFileName, bool &bOverwrite)>;
using TArcDiskFullEvent = std::function<void(TArchiveFileSystem *Sender)>;
using TArcOnPasswordEvent = std::function<void(TArchiveFileSystem *Sender, const std::u16string &FileName,
                                               std::u16string &NewPassword, bool &SkipFile)>;

// A deletion that took the file's name away but could not give its pages back: the archive holds them
// as in use until the next opening for writing gives back every page that nothing names.
class EDeletedWithDamage : public Exception
{
public:
    using Exception::Exception;
};

enum TArcOverwriteMode : uint8_t { omAlways = 0, omNever = 1, omPrompt = 2 };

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

// One open archive: a single host file, a chain of part files or an archive behind an executable stub,
// holding a tree of folders and files behind handle-based file functions. Not safe for concurrent use:
// callers serialise (the program holds its archive lock around every call). Events run on the caller's
// thread. An archive opened for writing holds its file's writer lock (writer_lock.h) for its whole life,
// so one writer at a time works on it; a second one is refused with EArchiveInUse.
struct StoredFileCopy;
struct StoredFileView;
struct StoredPageList;

class TArchiveFileSystem
{
    // The operations on an archive as a whole (archive/, the layer above the streams) work on its managers,
    // progress and events.
    friend class ArchiveBulkOperations;
    friend class ArchivePasswordChange;
    friend class ArchiveRepair;

public:
    TArchiveFileSystem(const std::u16string &FileName, uint16_t Mode, bool InMemoryMode, const std::u16string &Password,
                       const std::u16string &Question, const std::u16string &Answer,
                       TArcCompressionLevel DefaultCompressionLevel, int32_t PageSize, int32_t ExtentPageCount,
                       int64_t PartFileSize);
    // Disk mode, 4096-byte pages, 8-page extents, parts as large as the volume allows.
    TArchiveFileSystem(const std::u16string &FileName, uint16_t Mode, const std::u16string &Password,
                       const std::u16string &Question, const std::u16string &Answer,
                       TArcCompressionLevel DefaultCompressionLevel);
    virtual ~TArchiveFileSystem();
    TArchiveFileSystem(const TArchiveFileSystem &) = delete;
    TArchiveFileSystem &operator=(const TArchiveFileSystem &) = delete;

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

    TArcProgressEvent OnProgress;
    TArcFileProgressEvent OnFileProgress;
    TArcOverwritePromptEvent OnOverwritePrompt;
    TArcDiskFullEvent OnDiskFull;
    TArcOnPasswordEvent OnPassword;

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
    // Copies the whole stored file into Stream at its position, then rewinds Stream; raises on failure.
    // This and CopyStoredFile go through the file streams and are defined with them
    // (archive/streams/stored_file_export.h).
    void ExportToStream(const std::u16string &SourcePath, TStream &Stream);
    // The first half of an export that the caller finishes with DecodeStoredFile outside its lock: the
    // stored pages of a file, opened and closed as ExportToStream opens it, copied as they are. False
    // (nothing to finish) where only ExportToStream can answer: tracing on, a file that cannot be opened,
    // pages that cannot be found or read.
    bool CopyStoredFile(const std::u16string &FileName, StoredFileCopy &Copy);
    // Where the stored pages of a file lie, for an archive held in memory and opened for reading only:
    // they neither move nor change while it is open, so the view is finished with DecodeStoredFile
    // without the lock and without a copy, as often as wanted. False where CopyStoredFile would be
    // false, and for any other archive.
    bool ViewStoredFile(const std::u16string &FileName, StoredFileView &View);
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

    // The methods from here to LoadLibrary are the whole-archive operations: they are defined above the
    // streams, in archive/ (bulk_operations, archive_repair, archive_password_change, whole_archive,
    // archived_programs), where their classes do the work.

    // Copies and moves of stored files; the new file takes the old one's password header. A missing source
    // or a folder is refused, a file copied onto itself stays as it is, and an existing target is replaced
    // only once the copy is complete. A target of a pending name (IsPendingStoredPath) is refused.
    bool CopyFile(const std::u16string &OldName, const std::u16string &NewName, const std::u16string &Password);
    bool MoveFile(const std::u16string &OldName, const std::u16string &NewName, const std::u16string &Password);
    // A folder that cannot be entered counts as empty.
    bool IsFolderEmpty(const std::u16string &Dir);

    // Bulk operations. Disk paths use "/", archive paths "\" (or "/"). Each returns the number of entries
    // (files and folders found) it worked through; a handler of OnProgress stops them between entries.
    int32_t ImportFiles(const std::u16string &SourcePath, const std::u16string &DestPath, uint32_t Attr,
                        bool bRecursive, TArcOverwriteMode OverwriteMode, bool EncryptFiles);
    int32_t ImportFolder(const std::u16string &SourcePath, const std::u16string &DestPath, bool bRecursive,
                         TArcOverwriteMode OverwriteMode, bool EncryptFiles);
    // Writes only inside the target folder (DestPath, or the process's current folder when empty): a stored
    // name that would lead elsewhere ("..", an empty name, a separator inside a name) raises. The process's
    // current folder is never changed.
    int32_t ExportFiles(const std::u16string &SourcePath, const std::u16string &DestPath, uint32_t Attr,
                        bool bRecursive, TArcOverwriteMode OverwriteMode);
    int32_t ExportFolder(const std::u16string &SourcePath, const std::u16string &DestPath, bool bRecursive,
                         TArcOverwriteMode OverwriteMode);
    // The number of matching files deleted.
    int32_t DeleteFiles(const std::u16string &Path, uint32_t Attr, bool bRecursive);
    int32_t DeleteFolder(const std::u16string &Dir);

    // Rebuilds the archive into a fresh file, leaving out what cannot be read; Log lists what was left out.
    bool Repair(std::u16string &Log, bool DeleteCorruptedFiles);

    // The whole archive as one stream: a part header, then the data.
    void SaveToStream(TStream &Stream);
    void SaveToFile(const std::u16string &FileName);
    void LoadFromStream(TStream &Stream);
    void LoadFromFile(const std::u16string &FileName);
    // A new password rebuilds the archive (through repair); the same password with another question keeps
    // the archive key, so that every page stays readable.
    bool ChangeEncryption(const std::u16string &newPassword, const std::u16string &newQuestion,
                          const std::u16string &newAnswer);
    bool ChangeFilesEncryption(const std::u16string &FileMask, const std::u16string &oldPassword,
                               const std::u16string &newPassword, const std::u16string &newQuestion,
                               const std::u16string &newAnswer);
    std::u16string PGetControlQuestion() const;
    std::u16string ControlQuestion() const { return PGetControlQuestion(); }
    // Exports the file into a private folder in the temporary folder and starts it with an argument vector
    // (Parameters split at blanks, double quotes group); the copy goes when the program ends. ShowCmd has
    // no meaning here and is ignored. True when it started.
    bool RunApplication(const std::u16string &FileName, const std::u16string &Parameters,
                        const std::u16string &Directory, int32_t ShowCmd);
    // Exports the library into a private folder in the temporary folder and loads it (the copy goes once
    // it is loaded); the handle of dlopen, null on failure.
    void *LoadLibrary(const std::u16string &FileName);

    // The managers, for callers that work below the handle functions (and for tests).
    TPageFileManager *PFMHandle() const { return FPageFileManager.get(); }
    TFreeSpaceManager *FSMHandle() const { return FFreeSpaceManager.get(); }
    TDIRManager *DMHandle() const { return FDIRManager.get(); }
    TUserFilePageMapManager *UFMHandle() const { return FUserFilePageMapManager.get(); }

    void DoOnPassword(const std::u16string &FileName, std::u16string &NewPassword, bool &SkipFile);
    void DoOnDiskFull();

protected:
    bool InternalRepair(std::u16string &Log, bool DeleteCorruptedFiles, bool ChangeEncryption,
                        const std::u16string &newPassword, const std::u16string &newQuestion,
                        const std::u16string &newAnswer);
    void InternalCreate();
    void InternalReopen(TStream &Stream);
    void CloseAllFiles();
    // Closes every handle and frees the managers, before they are made anew.
    void ReleaseManagers();
    void DoOnProgress(double PercentDone);
    void DoOnOverwritePrompt(const std::u16string &ExistingName, const std::u16string &NewName, bool &bOverwrite);
    void DoOnFileProgress(void *Sender, double PercentDone);

private:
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
    // An archive created over an existing one is made under a side name and takes the name when the
    // object ends normally (not on the way out of an exception that began after it was made): the old
    // archive stays until the new one is whole.
    void FinishCreateOver();
    // Side files of whole-archive replacements that an earlier run left (archives opened for writing).
    void ClearSideLeftovers();
    // The disk archive's content replaced by a proved image: written beside it, then renamed over it.
    void ReplaceWithImage(TStream &Stream);
    void Open(const std::u16string &FileName, uint16_t Mode, const std::u16string &Password,
              const std::u16string &Question, const std::u16string &Answer, TArcCompressionLevel Level,
              int32_t PageSize, int32_t ExtentPageCount, int64_t PartFileSize);
    TUserFileHandle *HandleOf(int32_t Handle) const { return FFileHandles->Find(Handle); }
    // The page key of a file: its own key when it has a password, else the archive's (empty here).
    static const std::string &FileKey(const TDirectoryElement &e, const TUserFileHandle &h);
    // The stored pages of a plain file, opened and closed as ExportToStream opens it.
    bool ListStoredPages(const std::u16string &FileName, StoredPageList &List);
    uint8_t FileEncType(const TDirectoryElement &e) const;
    void ZeroTailOfLastPage(TDirectoryElement &e, const TUserFileHandle &h);
    // FileRead's page loops: n bytes from Position (within the first page) into out.
    int32_t ReadPagesOneByOne(const TIntegerArray &pages, int64_t Position, int32_t n, const std::string &key,
                              uint8_t *out);
    int32_t ReadPagesInRuns(const TIntegerArray &pages, int64_t Position, int32_t n, const std::string &key,
                            uint8_t *out);
    // The right to write the file at FFileName (an archive opened for reading holds none); declared
    // first, so it is released after everything else at destruction.
    ArchiveWriterLock FWriterLock;
    // A reader's share of it, held while the pages on the disk are followed (an archive read into memory
    // lets it go once the copy is taken).
    ArchiveReaderLock FReaderLock;
    std::unique_ptr<TPageFileManager> FPageFileManager;
    TFFPage FWritePage;                     // FileWrite's page, kept for the next write (wiped after each)
    TIntegerArray FWritePages{0, 10, 1000}; // FileWrite's page numbers, kept with their room for the next write
    std::unique_ptr<TDIRManager> FDIRManager;
    std::unique_ptr<TFreeSpaceManager> FFreeSpaceManager;
    std::unique_ptr<TUserFilePageMapManager> FUserFilePageMapManager;
    std::unique_ptr<TSortedPtrArray<TUserFileHandle>> FFileHandles;
    bool FReadOnly = false;
    bool FExclusive = false;
    bool FCancel = false;
    std::u16string FPassword;
    std::u16string FFileName;
    uint16_t FOpenMode = 0;
    long double FProgress = 0;
    long double FProgressMax = 0;
    bool FInMemory = false;
    std::u16string FCurrentFileName;
    int32_t FLastError = kArcOk;
    bool FCreateOver = false;    // see FinishCreateOver
    bool FCreateFailed = false;  // a file opened for creation could not take its name
    int FExceptionsAtCreate = 0; // std::uncaught_exceptions() when the object was made
    // The name PendingStoredName handed out last, until a file is made under it (see AdmitsNewName).
    std::u16string FPendingGiven;
    friend std::u16string PendingStoredName(TArchiveFileSystem &Arc, const std::u16string &Target);
    // StoredFileReadsBack's room for the pages it reads from the disk, kept for the next file made: a
    // create of many small files reads one back at each close, and a new buffer each time cost more than
    // the read. Pages as they lie on the disk, as ReadPagesInRuns keeps them unwiped.
    std::vector<uint8_t> FReadBackRaw;
    friend bool StoredFileReadsBack(TArchiveFileSystem &Arc, int32_t ItemNo);
};

// Opens the archive once on disk to prove a password: true for an archive without password or when the
// password opens its password header. A wrong password of an encrypted archive raises the page layer's
// message.
bool IsPasswordValid(const std::u16string &FileName, const std::u16string &Password);
