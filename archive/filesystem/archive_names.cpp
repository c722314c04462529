// The archive's stored names: existence, attributes, dates and password headers of files, deleting,
// renaming, searching and making folders, and the pending names of replacements in progress or left over.
#include "archive/filesystem/archive_names.h"

#include "archive/directory/directory_paths.h"
#include "archive/directory/name_compare.h"
#include "archive/filesystem/pending_names.h"
#include "archive/filesystem/unnamed_page_sweep.h"
#include "archive/host/host_codepage.h"
#include "archive/host/host_files.h"
#include "archive/host/host_time.h"
#include "archive/pages/directory_element.h"
#include "archive/pages/engine_trace.h"

#include <algorithm>
#include <cerrno>
#include <vector>

EChangedWithDamage::EChangedWithDamage(const std::string &Change, const std::exception &Cause, int Code)
    : Exception(Change + " only when the archive is next opened for writing: " + Cause.what() +
                (Code != 0 ? ": " + HostErrorMessage(Code) : "")),
      // The system's reason, where the engine's own message would name only the page.
      FReason(Code != 0 ? HostErrorMessage(Code) : Cause.what())
{}

std::string StoredNameKey(std::string_view Name)
{
    const std::string stored(Name.substr(0, StoredNameLength(Name)));
    std::string key;
    if (TextEqualityKey(stored.c_str(), key)) {
        return key;
    }
    // Tables without an order of their own fold ASCII letters only, as the comparison does then.
    key = stored;
    std::transform(key.begin(), key.end(), key.begin(),
                   [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; });
    return key;
}

bool ArchiveNames::FileExists(const std::u16string &FileName)
{
    const bool tracing = ArcTracing();
    if (tracing) {
        ArcTrace("TArchiveFileSystem.FileExists START FileName=[" + Utf16ToUtf8(FileName) + "]");
    }
    const int32_t found = DMHandle()->FindByName(FileName);
    if (tracing) {
        ArcTrace("TArchiveFileSystem.FileExists FindResult=" + std::to_string(found));
        ArcTrace(std::string("TArchiveFileSystem.FileExists Result=") + (found >= 0 ? "True" : "False"));
    }
    return found >= 0;
}

std::u16string ArchiveNames::StoredPathOf(const std::u16string &FileName) const
{
    const int32_t itemNo = DMHandle()->FindByName(FileName);
    return itemNo >= 0 ? DMHandle()->GetFullFilePath(itemNo) : std::u16string{};
}

int64_t ArchiveNames::FileSizeOf(const std::u16string &FileName)
{
    const int32_t itemNo = DMHandle()->FindByName(FileName);
    if (itemNo < 0) {
        return -1;
    }
    TDirectoryElement e;
    DMHandle()->ReadItem(itemNo, e);
    return e.FileSize;
}

uint32_t ArchiveNames::FileGetAttr(const std::u16string &FileName)
{
    const int32_t itemNo = DMHandle()->FindByName(FileName);
    if (itemNo < 0) {
        return 0;
    }
    TDirectoryElement e;
    DMHandle()->ReadItem(itemNo, e);
    return e.Attributes;
}

int32_t ArchiveNames::FileSetAttr(const std::u16string &FileName, uint32_t Attr)
{
    const int32_t itemNo = DMHandle()->FindByName(FileName);
    if (itemNo < 0) {
        return -1;
    }
    TDirectoryElement e;
    DMHandle()->ReadItem(itemNo, e);
    e.Attributes = Attr;
    DMHandle()->WriteItem(itemNo, e);
    return 0;
}

namespace {
int32_t DosAgeOf(uint64_t fileTime)
{
    uint64_t local = 0;
    uint16_t date = 0;
    uint16_t time = 0;
    if (!HostFileTimeToLocalFileTime(fileTime, local) || !HostFileTimeToDosDateTime(local, date, time)) {
        return -1;
    }
    return static_cast<int32_t>((uint32_t{date} << 16) | time);
}
} // namespace

int32_t ArchiveNames::FileAge(const std::u16string &FileName)
{
    const int32_t itemNo = DMHandle()->FindByName(FileName);
    return itemNo < 0 ? -1 : ItemAge(itemNo);
}

int32_t ArchiveNames::ItemAge(int32_t ItemNo)
{
    TDirectoryElement e;
    DMHandle()->ReadItem(ItemNo, e);
    return DosAgeOf(e.LastModifiedTime);
}

bool ArchiveNames::IsFileEncrypted(const std::u16string &FileName) { return DMHandle()->IsFileEncrypted(FileName); }

bool ArchiveNames::GetPasswordHeader(const std::u16string &FileName, TPasswordHeader &Header)
{
    return DMHandle()->GetPasswordHeader(FileName, Header);
}

void ArchiveNames::SetPasswordHeader(const std::u16string &FileName, const TPasswordHeader &Header)
{
    DMHandle()->SetPasswordHeader(FileName, Header);
}

bool ArchiveNames::IsPasswordValid(const std::u16string &FileName, const std::u16string &Password)
{
    return DMHandle()->IsPasswordValid(FileName, Password);
}

std::u16string ArchiveNames::GetControlQuestion(const std::u16string &FileName)
{
    return DMHandle()->GetControlQuestion(FileName);
}

bool ArchiveNames::RestorePasswordByControlAnswer(const std::u16string &FileName, const std::u16string &Answer,
                                                  std::u16string &Password)
{
    return DMHandle()->RestorePasswordByControlAnswer(FileName, Answer, Password);
}

// ---- deleting, renaming and folders ----

bool ArchiveNames::DeleteFile(const std::u16string &FileName)
{
    const int32_t itemNo = DMHandle()->FindByName(FileName);
    if (itemNo < 0 || DMHandle()->GetOpenFiles(itemNo) > 0) {
        return false;
    }
    TDirectoryElement e;
    DMHandle()->ReadItem(itemNo, e);
    // A folder goes with RemoveDir only: deleting its element here would leave its children behind.
    if (e.IsFolder != 0) {
        return false;
    }
    e.LastModifiedTime = CurrentArchiveTime();
    e.LastAccessTime = e.LastModifiedTime;
    if (e.FirstMapPageNo != -1) {
        TIntegerArray *mapPages = nullptr;
        TIntegerArray *dataPages = nullptr;
        UFMHandle()->GetMaps(e, mapPages, dataPages);
        UFMHandle()->DeletePagesFromEOF(e, dataPages->ItemCount);
        e.FileSize = 0;
        // The element goes before its pages: pages freed first would be named by a live element until it
        // is written, and handed out again under it. Until they are free it stays, empty, under a pending
        // name: a map write that fails (or a process that dies) then leaves a pending file, which the next
        // writer removes together with the pages that nothing names.
        const std::u16string pending = PendingStoredName(FileName);
        SetFileName(LastPathComponent(pending), e);
        try {
            DMHandle()->WriteItem(itemNo, e);
        } catch (...) {
            UFMHandle()->DropPending();
            throw;
        }
        // The errno of a failure here is its own, not one an earlier call left; the caller's stays when
        // none fails (a deletion on the way out of a failed store must not hide the store's reason).
        const int callers = errno;
        errno = 0;
        try {
            UFMHandle()->ReleasePending();
            e.IsDeleted = 1;
            DMHandle()->WriteItem(itemNo, e);
        } catch (const Exception &error) {
            throw EDeletedWithDamage("TArchiveFileSystem.DeleteFile - deleted, but its room is given back", error,
                                     errno);
        }
        errno = callers;
        return true;
    }
    e.IsDeleted = 1;
    e.FileSize = 0;
    DMHandle()->WriteItem(itemNo, e);
    return true;
}

bool ArchiveNames::RenameFile(const std::u16string &OldName, const std::u16string &NewName)
{
    // Only files of a pending name are taken for leftovers: a folder may bear one.
    if (IsPendingStoredPath(NewName)) {
        const int32_t itemNo = DMHandle()->FindByName(OldName);
        if (itemNo < 0) {
            return false;
        }
        TDirectoryElement e;
        DMHandle()->ReadItem(itemNo, e);
        if (e.IsFolder == 0) {
            return false;
        }
    }
    return DMHandle()->RenameFile(OldName, NewName);
}

int32_t ArchiveNames::FindFirst(const std::u16string &Path, uint32_t Attr, TSearchRec &F)
{
    return DMHandle()->FindFirst(Path, Attr, F);
}

int32_t ArchiveNames::FindNext(TSearchRec &F) { return DMHandle()->FindNext(F); }

void ArchiveNames::FindClose(TSearchRec &F) { DMHandle()->FindClose(F); }

std::u16string ArchiveNames::GetCurrentDir() const { return DMHandle()->GetCurrentDir(); }

bool ArchiveNames::SetCurrentDir(const std::u16string &Dir) { return DMHandle()->SetCurrentDir(Dir); }

bool ArchiveNames::CreateDir(const std::u16string &Dir)
{
    const bool ok = DMHandle()->CreateDir(Dir);
    if (!ok) {
        TakeDirectoryError();
    }
    return ok;
}

bool ArchiveNames::ForceDirectories(const std::u16string &Dir)
{
    const bool ok = DMHandle()->ForceDirectories(Dir);
    if (!ok) {
        TakeDirectoryError();
    }
    return ok;
}

void ArchiveNames::TakeDirectoryError()
{
    SetLastError(DMHandle()->LastError());
    if (LastError() == kArcDiskFull) {
        DoOnDiskFull();
    }
}

bool ArchiveNames::RemoveDir(const std::u16string &Dir) { return DMHandle()->RemoveDir(Dir); }

bool ArchiveNames::DirectoryExists(const std::u16string &Name) { return DMHandle()->DirectoryExists(Name); }

int64_t ArchiveNames::DiskSize() const { return PFMHandle()->FileSize(); }

int64_t ArchiveNames::DiskFree() const { return FSMHandle()->GetFreePageCount(); }

// ---- pending names ----

bool ArchiveNames::AdmitsNewName(const std::u16string &FileName)
{
    if (!IsPendingStoredPath(FileName)) {
        return true;
    }
    // A caller's file under a pending name would be hidden as a change in progress and deleted by the next
    // opening for writing; the engine's own one bears the name it was just given.
    if (FileName != FPendingGiven) {
        return false;
    }
    FPendingGiven.clear();
    return true;
}

void ArchiveNames::ClearPendingFiles()
{
    std::vector<std::u16string> left;
    const TDIRArray &table = DMHandle()->Table();
    for (int32_t i = 0; i < table.ItemCount; ++i) {
        const TDirectoryElement &e = table.Item(i);
        if (e.IsDeleted == 0 && e.IsFolder == 0 && IsPendingStoredName(Utf8ToUtf16(StoredName(e)))) {
            left.push_back(DMHandle()->GetFullFilePath(i));
        }
    }
    for (const auto &name : left) {
        ArcTrace("TArchiveFileSystem.Create - removing the pending file of an unfinished replacement: [" +
                 Utf16ToUtf8(name) + "]");
        DeleteFile(name);
    }
    // The run that left them died while it wrote, or a change failed (its pending file gone or never
    // named): pages taken and not named are free again.
    if (!left.empty() || MayHoldUnnamedPages(*this)) {
        const int32_t freed = ReclaimUnnamedPages(*this);
        ArcTrace("TArchiveFileSystem.Create - gave back " + std::to_string(freed) + " pages that nothing names");
    }
}

std::u16string ArchiveNames::PendingStoredName(const std::u16string &Target)
{
    constexpr int kFreeNameTries = 1000;
    for (int n = 0; n < kFreeNameTries; ++n) {
        std::u16string candidate = PendingNameFor(Target);
        if (!FileExists(candidate)) {
            FPendingGiven = candidate;
            return candidate;
        }
    }
    return {};
}
