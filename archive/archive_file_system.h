#pragma once

#include "archive/filesystem/archive_files.h"

#include <cstdint>
#include <functional>
#include <string>

class TArchiveFileSystem;

using TArcProgressEvent = std::function<void(TArchiveFileSystem *Sender, double PercentDone, bool &Cancel)>;
using TArcFileProgressEvent =
    std::function<void(TArchiveFileSystem *Sender, double PercentDone, const std::u16string &FileName)>;
using TArcOverwritePromptEvent = std::function<void(TArchiveFileSystem *Sender, const std::u16string &ExistsingFileName,
                                                    const std::u16string &NewFileName, bool &bOverwrite)>;
using TArcDiskFullEvent = std::function<void(TArchiveFileSystem *Sender)>;
using TArcOnPasswordEvent = std::function<void(TArchiveFileSystem *Sender, const std::u16string &FileName,
                                               std::u16string &NewPassword, bool &SkipFile)>;

enum TArcOverwriteMode : uint8_t { omAlways = 0, omNever = 1, omPrompt = 2 };

struct StoredFileCopy;
struct StoredFileView;
struct StoredPageList;

// The archive object the program works with: one open archive's files and folders (ArchiveFiles), the
// events that report on it, and the operations on the archive as a whole (bulk operations, copies of
// stored files, password changes, and repair, whose rebuild is a class of its own). Not safe for
// concurrent use, as ArchiveFiles; events run on the caller's thread.
class TArchiveFileSystem : public ArchiveFiles
{
public:
    using ArchiveFiles::ArchiveFiles;

    TArcProgressEvent OnProgress;
    TArcFileProgressEvent OnFileProgress;
    TArcOverwritePromptEvent OnOverwritePrompt;
    TArcDiskFullEvent OnDiskFull;
    TArcOnPasswordEvent OnPassword;

    // Copies the whole stored file into Stream at its position, then rewinds Stream; raises on failure.
    void ExportToStream(const std::u16string &SourcePath, TStream &Stream);
    // The first half of an export that the caller finishes with DecodeStoredFile (stored_file_export.h)
    // outside its lock: the stored pages of a file, opened and closed as ExportToStream opens it, copied
    // as they are. False (nothing to finish) where only ExportToStream can answer: tracing on, a file
    // that cannot be opened, pages that cannot be found or read.
    bool CopyStoredFile(const std::u16string &FileName, StoredFileCopy &Copy);
    // Where the stored pages of a file lie, for an archive held in memory and opened for reading only:
    // they neither move nor change while it is open, so the view is finished with DecodeStoredFile
    // without the lock and without a copy, as often as wanted. False where CopyStoredFile would be
    // false, and for any other archive.
    bool ViewStoredFile(const std::u16string &FileName, StoredFileView &View);

    // Copies and moves of stored files; the new file takes the old one's password header. A missing source
    // or a folder is refused, a file copied onto itself stays as it is, and an existing target is replaced
    // only once the copy is complete. A target of a pending name (IsPendingStoredPath) is refused. Raises
    // EReplacedWithDamage, the copy (or move) done, when the replaced file's room is not free yet.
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

    // Rebuilds the archive into a fresh file in parts of the archive's part size. With DeleteCorruptedFiles
    // a file that cannot be read whole is left out; without, it is kept, each page that could not be read
    // staying unreadable. Log names every such file and whatever else was left out.
    bool Repair(std::u16string &Log, bool DeleteCorruptedFiles);

    // The whole archive as one stream: a part header, then the data.
    void SaveToStream(TStream &Stream);
    void SaveToFile(const std::u16string &FileName);
    void LoadFromStream(TStream &Stream);
    void LoadFromFile(const std::u16string &FileName);
    // A new password rebuilds the archive (through repair), whole or not at all: a page it cannot read, or
    // anything it cannot copy, leaves the archive as it was and PasswordChangeLog says why. The same
    // password with another question keeps the archive key, so that every page stays readable.
    bool ChangeEncryption(const std::u16string &newPassword, const std::u16string &newQuestion,
                          const std::u16string &newAnswer);
    // The log of the last ChangeEncryption's rebuild (Repair's lines): empty when there was none or it
    // copied everything.
    const std::u16string &PasswordChangeLog() const { return FPasswordChangeLog; }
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

    // OnPassword when it is set, else the password prompt; OnDiskFull.
    void DoOnPassword(const std::u16string &FileName, std::u16string &NewPassword, bool &SkipFile) override;
    void DoOnDiskFull() override;

protected:
    bool InternalRepair(std::u16string &Log, bool DeleteCorruptedFiles, bool ChangeEncryption,
                        const std::u16string &newPassword, const std::u16string &newQuestion,
                        const std::u16string &newAnswer);
    void DoOnProgress(double PercentDone);
    void DoOnOverwritePrompt(const std::u16string &ExistingName, const std::u16string &NewName, bool &bOverwrite);
    void DoOnFileProgress(void *Sender, double PercentDone);

private:
    // The rebuild behind Repair and a new archive password, made for one run on the archive's thread.
    class ArchiveRepair;

    // The steps of the bulk operations (bulk_operations.cpp) and of the stored file copies
    // (stored_file_copies.cpp), on the progress, cancel flag and events of this object. First, whether an
    // entry goes over an existing file of that name (asking OnOverwritePrompt for omPrompt).
    bool MayOverwrite(TArcOverwriteMode OverwriteMode, const std::u16string &Existing, const std::u16string &Other);
    void ImportEntry(const std::u16string &SourceFolder, const std::u16string &Name, const std::u16string &Relative,
                     TArcOverwriteMode OverwriteMode, bool EncryptFiles);
    void ExportEntry(const std::u16string &Base, const std::u16string &SourceFolder, const std::u16string &Name,
                     const std::u16string &Relative, TArcOverwriteMode OverwriteMode);
    // Copies the content of one stored file into another, which it grows; false on a short read or write.
    bool CopyFileContent(const std::u16string &From, const std::u16string &To, const std::u16string &Password);

    // The stored pages of a plain file, opened and closed as ExportToStream opens it.
    bool ListStoredPages(const std::u16string &FileName, StoredPageList &List);

    bool FCancel = false;
    long double FProgress = 0;
    long double FProgressMax = 0;
    std::u16string FCurrentFileName;
    std::u16string FPasswordChangeLog;
};
