#pragma once

#include "archive/archive_file_system.h"

#include <memory>
#include <string>

// The layer of the operations on an archive as a whole (the archive object's own are members of
// TArchiveFileSystem, archive_file_system.h).

// The functions on archive files by name, without an archive object (disk paths).

bool RenameArc(const std::u16string &FileName, const std::u16string &NewName);
bool CopyArc(const std::u16string &FileName, const std::u16string &NewName);
bool DeleteArc(const std::u16string &FileName);
// True when the file is an archive's first file (also behind an executable stub): its part chain opens
// whole and begins with an archive file header. A part from the middle of another archive's chain is
// not one. Never raises.
bool IsArcFile(const std::u16string &FileName);
// Writes the stub's bytes followed by the archive into OutputName, which keeps the stub's permission bits;
// the output opens as an archive by its own name. Raises on failure.
void MakeSFX(const std::u16string &ArchiveName, const std::u16string &StubName, const std::u16string &OutputName);
// The same from an archive object, which the function takes over, and a stub stream at its start.
void MakeSFX2(std::unique_ptr<TArchiveFileSystem> Arc, TStream &Stub, const std::u16string &OutputName);
// The header functions read the archive's file header without proving a password: a control question
// serves exactly when the password is not at hand.
std::u16string GetControlQuestion(const std::u16string &FileName);
bool IsSingleFileEncrypted(const std::u16string &FileName);
bool RestorePasswordByControlAnswer(const std::u16string &FileName, const std::u16string &Answer,
                                    std::u16string &Password);
// The user's temporary folder with its trailing "/".
std::u16string GetTemporaryDirectory();
