/*
 * Each method forwards to its event handler when one is set. Without one, the caller's reference
 * arguments stay unchanged, except that a password request goes to the base class.
 */
#include "archive/archive_file_system.h"

void TArchiveFileSystem::DoOnProgress(double PercentDone)
{
    if (OnProgress) {
        // FCancel goes by reference, so the handler's answer stays in this object after the call.
        OnProgress(this, PercentDone, FCancel);
    }
}

void TArchiveFileSystem::DoOnDiskFull()
{
    if (OnDiskFull) {
        OnDiskFull(this);
    }
}

void TArchiveFileSystem::DoOnOverwritePrompt(const std::u16string &ExistingName, const std::u16string &NewName,
                                             bool &bOverwrite)
{
    if (OnOverwritePrompt) {
        OnOverwritePrompt(this, ExistingName, NewName, bOverwrite);
    }
}

// The sender passed in is dropped: handlers receive this archive instead.
void TArchiveFileSystem::DoOnFileProgress(void *, double PercentDone)
{
    if (OnFileProgress) {
        OnFileProgress(this, PercentDone, FCurrentFileName);
    }
}

void TArchiveFileSystem::DoOnPassword(const std::u16string &FileName, std::u16string &NewPassword, bool &SkipFile)
{
    if (OnPassword) {
        OnPassword(this, FileName, NewPassword, SkipFile);
        return;
    }
    ArchiveFiles::DoOnPassword(FileName, NewPassword, SkipFile);
}
