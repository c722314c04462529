#pragma once

#include "archive/archive_file_system.h"

#include <string>

// The archive object's password changes: a new archive password rebuilds the archive through repair,
// the same password with another question keeps the archive key; ChangeFilesEncryption stores files of
// a mask anew under another password. Made for one call, on the archive's thread.
class TArchiveFileSystem::ArchivePasswordChange
{
public:
    explicit ArchivePasswordChange(TArchiveFileSystem &Arc) : FArc(Arc) {}

    bool ChangeEncryption(const std::u16string &newPassword, const std::u16string &newQuestion,
                          const std::u16string &newAnswer);
    bool ChangeFilesEncryption(const std::u16string &FileMask, const std::u16string &oldPassword,
                               const std::u16string &newPassword, const std::u16string &newQuestion,
                               const std::u16string &newAnswer);

private:
    TArchiveFileSystem &FArc;
};
