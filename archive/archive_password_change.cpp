// Changing the archive password (a rebuild through repair) or only its control question, and the
// passwords of many stored files at once.
#include "archive/archive_password_change.h"

#include "archive/cipher/arc_kit_util.h"
#include "archive/streams/arc_file_stream.h"

#include <vector>

bool TArchiveFileSystem::ArchivePasswordChange::ChangeEncryption(const std::u16string &newPassword,
                                                                 const std::u16string &newQuestion,
                                                                 const std::u16string &newAnswer)
{
    if (FArc.ReadOnly()) {
        return false;
    }
    if (newPassword != FArc.Password()) {
        std::u16string log;
        return FArc.InternalRepair(log, false, true, newPassword, newQuestion, newAnswer);
    }
    // Without a password there is nothing a question could restore: no change.
    if (!FArc.GetEncrypted()) {
        return false;
    }
    FArc.DoOnProgress(0);
    TSingleFileHeader &header = FArc.PFMHandle()->Header();
    // The new header must hold the key the pages are enciphered with, not a freshly drawn one.
    CreatePasswordHeaderForKey(header.PasswordHeader, FArc.Password(), newQuestion, newAnswer,
                               FArc.PFMHandle()->ArchiveKey());
    FArc.PFMHandle()->SaveSFHeader();
    FArc.DoOnProgress(100);
    return true;
}

bool TArchiveFileSystem::ArchivePasswordChange::ChangeFilesEncryption(const std::u16string &FileMask,
                                                                      const std::u16string &oldPassword,
                                                                      const std::u16string &newPassword,
                                                                      const std::u16string &newQuestion,
                                                                      const std::u16string &newAnswer)
{
    bool result = false;
    bool failed = false;
    std::vector<std::u16string> names;
    TSearchRec rec;
    for (int32_t r = FArc.FindFirst(FileMask, faAnyFileButFolders, rec); r == 0; r = FArc.FindNext(rec)) {
        names.push_back(rec.Name);
    }
    FArc.FindClose(rec);
    for (const auto &name : names) {
        std::u16string password = oldPassword;
        bool skip = false;
        while (!FArc.IsPasswordValid(name, password) && !skip) {
            FArc.DoOnPassword(name, password, skip);
        }
        if (!skip) {
            // A file that cannot be stored anew stays as it was; the others still change.
            try {
                TArcFileStream stream(&FArc, name, 2, password, {}, {}, arcNone);
                stream.ChangeEncryption(newPassword, newQuestion, newAnswer);
                result = true;
            } catch (const Exception &) {
                failed = true;
            }
        }
        WipeBytes(password.data(), password.size() * sizeof(char16_t));
    }
    return result && !failed;
}

// ---- the archive object's entry points ----

bool TArchiveFileSystem::ChangeEncryption(const std::u16string &newPassword, const std::u16string &newQuestion,
                                          const std::u16string &newAnswer)
{
    return ArchivePasswordChange(*this).ChangeEncryption(newPassword, newQuestion, newAnswer);
}

bool TArchiveFileSystem::ChangeFilesEncryption(const std::u16string &FileMask, const std::u16string &oldPassword,
                                               const std::u16string &newPassword, const std::u16string &newQuestion,
                                               const std::u16string &newAnswer)
{
    return ArchivePasswordChange(*this).ChangeFilesEncryption(FileMask, oldPassword, newPassword, newQuestion,
                                                              newAnswer);
}
