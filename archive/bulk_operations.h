#pragma once

#include "archive/archive_file_system.h"

#include <cstdint>
#include <string>
#include <vector>

// Copies and moves of stored files, the folder test, and the bulk operations that import disk folders
// into the archive, export archive folders to the disk and delete many files at once. The archive
// object's methods of the same names run them; they work on its progress, cancel flag and events. Made
// for one call, on the archive's thread.
class TArchiveFileSystem::ArchiveBulkOperations
{
public:
    explicit ArchiveBulkOperations(TArchiveFileSystem &Arc) : FArc(Arc) {}

    bool CopyFile(const std::u16string &OldName, const std::u16string &NewName, const std::u16string &Password);
    bool MoveFile(const std::u16string &OldName, const std::u16string &NewName, const std::u16string &Password);
    bool IsFolderEmpty(const std::u16string &Dir);
    int32_t ImportFiles(const std::u16string &SourcePath, const std::u16string &DestPath, uint32_t Attr,
                        bool bRecursive, TArcOverwriteMode OverwriteMode, bool EncryptFiles);
    int32_t ImportFolder(const std::u16string &SourcePath, const std::u16string &DestPath, bool bRecursive,
                         TArcOverwriteMode OverwriteMode, bool EncryptFiles);
    int32_t ExportFiles(const std::u16string &SourcePath, const std::u16string &DestPath, uint32_t Attr,
                        bool bRecursive, TArcOverwriteMode OverwriteMode);
    int32_t ExportFolder(const std::u16string &SourcePath, const std::u16string &DestPath, bool bRecursive,
                         TArcOverwriteMode OverwriteMode);
    int32_t DeleteFiles(const std::u16string &Path, uint32_t Attr, bool bRecursive);
    int32_t DeleteFolder(const std::u16string &Dir);

private:
    struct ScanList;
    void ScanDiskFolder(const std::u16string &Root, const std::u16string &Relative, const std::u16string &Mask,
                        uint32_t Attr, bool bRecursive, ScanList &List);
    void ScanArchiveFolder(const std::u16string &Root, const std::u16string &Relative, const std::u16string &Mask,
                           uint32_t Attr, bool bRecursive, ScanList &List);
    // Whether an entry goes over an existing file of that name (asking OnOverwritePrompt for omPrompt).
    bool MayOverwrite(TArcOverwriteMode OverwriteMode, const std::u16string &Existing, const std::u16string &Other);
    void ImportEntry(const std::u16string &SourceFolder, const std::u16string &Name, const std::u16string &Relative,
                     TArcOverwriteMode OverwriteMode, bool EncryptFiles);
    void ExportEntry(const std::u16string &Base, const std::u16string &SourceFolder, const std::u16string &Name,
                     const std::u16string &Relative, TArcOverwriteMode OverwriteMode);
    // Copies the content of one stored file into another, which it grows; false on a short read or write.
    bool CopyFileContent(const std::u16string &From, const std::u16string &To, const std::u16string &Password);
    int32_t DeleteInFolder(const std::u16string &Folder, const std::u16string &Mask, uint32_t Attr, bool bRecursive);

    TArchiveFileSystem &FArc;
};
