// Changing the archive password (a rebuild through repair) or only its control question, and the
// passwords of many stored files at once.
#include "archive/archive_file_system.h"

#include "archive/cipher/arc_kit_util.h"
#include "archive/streams/arc_file_stream.h"

#include <vector>

bool TArchiveFileSystem::ChangeEncryption(const std::u16string &newPassword, const std::u16string &newQuestion,
                                          const std::u16string &newAnswer)
{
    if (ReadOnly()) {
        return false;
    }
    FPasswordChangeLog.clear();
    if (newPassword != Password()) {
        return InternalRepair(FPasswordChangeLog, false, true, newPassword, newQuestion, newAnswer);
    }
    // Without a password there is nothing a question could restore: no change.
    if (!GetEncrypted()) {
        return false;
    }
    DoOnProgress(0);
    TSingleFileHeader &header = PFMHandle()->Header();
    // The new header must hold the key the pages are enciphered with, not a freshly drawn one.
    CreatePasswordHeaderForKey(header.PasswordHeader, Password(), newQuestion, newAnswer,
                               PFMHandle()->Ciphers().ArchiveKey());
    PFMHandle()->SaveSFHeader();
    DoOnProgress(100);
    return true;
}

bool TArchiveFileSystem::ChangeFilesEncryption(const std::u16string &FileMask, const std::u16string &oldPassword,
                                               const std::u16string &newPassword, const std::u16string &newQuestion,
                                               const std::u16string &newAnswer)
{
    bool result = false;
    bool failed = false;
    std::vector<std::u16string> names;
    TSearchRec rec;
    for (int32_t r = FindFirst(FileMask, faAnyFileButFolders, rec); r == 0; r = FindNext(rec)) {
        names.push_back(rec.Name);
    }
    FindClose(rec);
    for (const auto &name : names) {
        std::u16string password = oldPassword;
        bool skip = false;
        while (!IsPasswordValid(name, password) && !skip) {
            DoOnPassword(name, password, skip);
        }
        if (!skip) {
            // A file that cannot be stored anew stays as it was; the others still change.
            try {
                TArcFileStream stream(this, name, 2, password, {}, {}, arcNone);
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
