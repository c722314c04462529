// Making stored files: a new file and its content are written under a pending name and take their own
// name only when they are whole, so that neither a name that is being replaced nor a new one ever shows
// a file cut short (a process that dies, a disk that fills up, a writer that gives up).
#include "archive/cipher/arc_kit_util.h"
#include "archive/filesystem/archive_files.h"
#include "archive/filesystem/stored_file_swap.h"
#include "archive/filesystem/unnamed_page_sweep.h"
#include "archive/host/host_codepage.h"
#include "archive/pages/engine_trace.h"

#include <vector>

namespace {

// The name without its folder (a trailing separator names the element before it).
std::u16string LeafOfName(std::u16string path)
{
    if (path.size() > 1 && (path.back() == u'\\' || path.back() == u'/')) {
        path.pop_back();
    }
    const size_t cut = path.find_last_of(u"\\/");
    return cut == std::u16string::npos ? path : path.substr(cut + 1);
}

std::u16string FolderOf(const std::u16string &fullPath)
{
    const size_t cut = fullPath.find_last_of(u'\\');
    return cut == std::u16string::npos || cut == 0 ? std::u16string(u"\\") : fullPath.substr(0, cut + 1);
}

} // namespace

int32_t ArchiveFiles::FileCreate(const std::u16string &FileName, const std::u16string &Password,
                                 const std::u16string &Question, const std::u16string &Answer)
{
    // Refused before anything is made.
    if (!IsStorablePath(FileName) || !AdmitsNewName(FileName)) {
        return -1;
    }
    return CreateOver(FileName, FDIRManager->FindByName(FileName), Password, Question, Answer);
}

bool ArchiveFiles::AdmitsNewName(const std::u16string &FileName)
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

int32_t ArchiveFiles::CreateOver(const std::u16string &FileName, int32_t Existing, const std::u16string &Password,
                                 const std::u16string &Question, const std::u16string &Answer)
{
    std::u16string name = FileName;
    if (Existing >= 0) {
        TDirectoryElement e;
        FDIRManager->ReadItem(Existing, e);
        if (e.IsFolder != 0 || FDIRManager->GetOpenFiles(Existing) > 0) {
            return kArcFileNotReplaced;
        }
        name = PendingStoredName(*this, FileName);
        if (name.empty()) {
            return kArcFileNotReplaced;
        }
    }
    const int32_t result = FDIRManager->FileCreate(name, Password, Question, Answer);
    if (result < 0) {
        FLastError = FDIRManager->LastError();
        if (FLastError == kArcDiskFull) {
            DoOnDiskFull();
        }
        return result;
    }
    if (Existing < 0) {
        return result;
    }
    const std::u16string fresh = FDIRManager->GetFullFilePath(result);
    const int32_t placed = SwapStoredFile(*this, fresh, FolderOf(fresh) + LeafOfName(FileName));
    if (placed < 0) {
        DeleteFile(fresh);
        return kArcFileNotReplaced;
    }
    return placed;
}

int32_t ArchiveFiles::FileOpen(const std::u16string &FileName, uint32_t Mode, const std::u16string &Password,
                               const std::u16string &Question, const std::u16string &Answer)
{
    std::u16string password = Password;
    std::u16string name = FileName;
    bool pending = false;
    bool inPlace = false;
    int32_t created = -1; // the element a creation made under name
    if (Mode == kArcModeCreate) {
        if (!IsStorablePath(FileName) || !AdmitsNewName(FileName)) {
            return -1;
        }
        const int32_t existing = FDIRManager->FindByName(FileName);
        if (existing >= 0) {
            TDirectoryElement e;
            FDIRManager->ReadItem(existing, e);
            if (e.IsFolder != 0 || FDIRManager->GetOpenFiles(existing) > 0) {
                return kArcFileNotReplaced;
            }
        }
        // A pending file of a replacement is itself made under its own name. So is a new file of an archive
        // that holds its writes: such an archive is thrown away whole unless it is finished, and there is
        // no older file that a pending name would keep whole until the new one is complete.
        inPlace = existing < 0 && FPageFileManager->HoldsWrites();
        pending = !inPlace && !IsPendingStoredName(LeafOfName(FileName));
        if (pending) {
            name = PendingStoredName(*this, FileName);
            if (name.empty()) {
                return kArcFileNotReplaced;
            }
        }
        // The element of the name is known already, unless the name is a new pending one.
        created = pending ? FileCreate(name, Password, Question, Answer)
                          : CreateOver(name, existing, Password, Question, Answer);
        if (created < 0) {
            return created;
        }
    } else if (FileExists(FileName) && !FDIRManager->IsPasswordValid(FileName, password)) {
        bool accepted = false;
        bool skip = true;
        do {
            DoOnPassword(FileName, password, skip);
            accepted = !skip && FDIRManager->IsPasswordValid(FileName, password);
        } while (!skip && !accepted);
        if (!accepted) {
            WipeBytes(password.data(), password.size() * sizeof(char16_t));
            return -1;
        }
    }
    std::string key;
    const int32_t itemNo =
        created >= 0 ? FDIRManager->OpenItem(created, password, key) : FDIRManager->FileOpen(name, password, key);
    WipeBytes(password.data(), password.size() * sizeof(char16_t));
    if (itemNo < 0) {
        return itemNo;
    }
    auto record = std::make_unique<TUserFileHandle>();
    record->FileID = itemNo;
    record->Position = 0;
    record->Key = std::move(key);
    record->Mode = Mode;
    if (pending) {
        record->Target = FolderOf(FDIRManager->GetFullFilePath(itemNo)) + LeafOfName(FileName);
    } else if (inPlace) {
        record->Target = FDIRManager->GetFullFilePath(itemNo);
        record->InPlace = true;
    }
    const int32_t handle = FFileHandles->GetNextKeyValue();
    FFileHandles->Insert(handle, record.release());
    return handle;
}

bool ArchiveFiles::FinishCreate(const TUserFileHandle &Record)
{
    return !Record.Failed && StoredFileReadsBack(*this, Record.FileID) &&
        (Record.InPlace || SwapStoredFile(*this, FDIRManager->GetFullFilePath(Record.FileID), Record.Target) >= 0);
}

bool ArchiveFiles::FileClose(int32_t Handle) { return CloseHandle(Handle, true); }

void ArchiveFiles::FileDiscard(int32_t Handle) { CloseHandle(Handle, false); }

bool ArchiveFiles::CloseHandle(int32_t Handle, bool Finish)
{
    TUserFileHandle *h = HandleOf(Handle);
    if (h == nullptr) {
        return true;
    }
    FDIRManager->FileClose(h->FileID);
    FFileHandles->Delete(Handle);
    const std::unique_ptr<TUserFileHandle> record(h);
    if (record->Target.empty()) {
        return true;
    }
    bool finished = false;
    if (Finish) {
        try {
            finished = FinishCreate(*record);
        } catch (...) {
            FCreateFailed = true;
            throw;
        }
        FCreateFailed = FCreateFailed || !finished;
    }
    if (!finished) {
        DeleteFile(FDIRManager->GetFullFilePath(record->FileID));
        if (Finish && !record->Failed) {
            FLastError = kArcFileNotReplaced;
        }
    }
    return finished || !Finish;
}

void ArchiveFiles::DropPendingCreates()
{
    if (!FFileHandles || !FDIRManager || FReadOnly) {
        return;
    }
    std::vector<int32_t> pending;
    for (int32_t i = 0; i < FFileHandles->ItemCount; ++i) {
        if (!FFileHandles->ValueItems[static_cast<size_t>(i)]->Target.empty()) {
            pending.push_back(FFileHandles->KeyItems[static_cast<size_t>(i)]);
        }
    }
    for (const int32_t handle : pending) {
        FileDiscard(handle);
    }
}

void ArchiveFiles::ClearPendingFiles()
{
    std::vector<std::u16string> left;
    const TDIRArray &table = FDIRManager->Table();
    for (int32_t i = 0; i < table.ItemCount; ++i) {
        const TDirectoryElement &e = table.Item(i);
        if (e.IsDeleted == 0 && e.IsFolder == 0 && IsPendingStoredName(Utf8ToUtf16(StoredName(e)))) {
            left.push_back(FDIRManager->GetFullFilePath(i));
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
