#pragma once

#include "archive/filesystem/opened_archive.h"

#include <cstdint>
#include <string>
#include <string_view>

// The key under which the archive takes two names of one folder (without folder, 8-bit as stored) as the
// same name: letter case aside, and cut where the stored name is cut. Equal keys, one element.
std::string StoredNameKey(std::string_view Name);

// A change that is in place but could not give back the room of what it removed or replaced: the archive
// holds those pages as in use until the next opening for writing gives back every page that nothing
// names. Made from the words for the change ("..., but its room is given back"), what stopped the room's
// release (Cause), and the errno of a system call that failed in it, 0 when none did; Reason() is the
// system's reason, or the engine's words when it gave none.
class EChangedWithDamage : public Exception
{
public:
    EChangedWithDamage(const std::string &Change, const std::exception &Cause, int Code);
    const std::string &Reason() const { return FReason; }

private:
    std::string FReason;
};

// A deletion that took the file's name away but could not give its pages back.
class EDeletedWithDamage : public EChangedWithDamage
{
public:
    using EChangedWithDamage::EChangedWithDamage;
};

// A stored file that took another's place (a file stored, copied or moved over it, its password or
// compression changed), whose old content's pages could not be given back.
class EReplacedWithDamage : public EChangedWithDamage
{
public:
    using EChangedWithDamage::EChangedWithDamage;
};

// The stored names of an open archive: what a name holds (existence, attributes, dates, sizes, password
// headers), deleting and renaming, searching, folders, and which pending names a file may be made under.
// Same thread rules as the archive.
class ArchiveNames : public OpenedArchive
{
public:
    bool FileExists(const std::u16string &FileName);
    uint32_t FileGetAttr(const std::u16string &FileName);
    int32_t FileSetAttr(const std::u16string &FileName, uint32_t Attr);
    int32_t FileAge(const std::u16string &FileName);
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

    // A pending name (pending_names.h) in Target's folder that no element uses; empty when none is free.
    // One file may then be made under it (the engine's own, see AdmitsNewName).
    std::u16string PendingStoredName(const std::u16string &Target);

protected:
    ArchiveNames() = default;

    // Whether a file may be made under FileName: any name but a pending one, which only the engine's own file
    // of a change in progress takes (the name PendingStoredName handed out last, once).
    bool AdmitsNewName(const std::u16string &FileName);
    // Deletes the pending files of replacements that an earlier run did not finish, and gives back the pages
    // that nothing names (archives opened for writing only).
    void ClearPendingFiles();
    // The directory's reason for a change it refused becomes the archive's (LastError); a full disk is told.
    void TakeDirectoryError();
    // The date of a stored element as a DOS date and time, -1 when it cannot be told.
    int32_t ItemAge(int32_t ItemNo);

private:
    // The name PendingStoredName handed out last, until a file is made under it (see AdmitsNewName).
    std::u16string FPendingGiven;
};
