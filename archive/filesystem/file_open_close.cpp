// Making stored files: a new file and its content are written under a pending name and take their own
// name only when they are whole, so that neither a name that is being replaced nor a new one ever shows
// a file cut short (a process that dies, a disk that fills up, a writer that gives up).
#include "archive/cipher/arc_kit_util.h"
#include "archive/directory/directory_paths.h"
#include "archive/filesystem/archive_files.h"
#include "archive/filesystem/pending_names.h"
#include "archive/filesystem/stored_file_swap.h"

#include <vector>

namespace {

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
    return CreateOver(FileName, DMHandle()->FindByName(FileName), Password, Question, Answer);
}

int32_t ArchiveFiles::CreateOver(const std::u16string &FileName, int32_t Existing, const std::u16string &Password,
                                 const std::u16string &Question, const std::u16string &Answer)
{
    std::u16string name = FileName;
    if (Existing >= 0) {
        TDirectoryElement e;
        DMHandle()->ReadItem(Existing, e);
        if (e.IsFolder != 0 || DMHandle()->GetOpenFiles(Existing) > 0) {
            return kArcFileNotReplaced;
        }
        name = PendingStoredName(FileName);
        if (name.empty()) {
            return kArcFileNotReplaced;
        }
    }
    const int32_t result = DMHandle()->FileCreate(name, Password, Question, Answer);
    if (result < 0) {
        TakeDirectoryError();
        return result;
    }
    if (Existing < 0) {
        return result;
    }
    const std::u16string fresh = DMHandle()->GetFullFilePath(result);
    const int32_t placed = SwapStoredFile(*this, fresh, FolderOf(fresh) + std::u16string(LastPathComponent(FileName)));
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
        const int32_t existing = DMHandle()->FindByName(FileName);
        if (existing >= 0) {
            TDirectoryElement e;
            DMHandle()->ReadItem(existing, e);
            if (e.IsFolder != 0 || DMHandle()->GetOpenFiles(existing) > 0) {
                return kArcFileNotReplaced;
            }
        }
        // A pending file of a replacement is itself made under its own name. So is a new file of an archive
        // that holds its writes: such an archive is thrown away whole unless it is finished, and there is
        // no older file that a pending name would keep whole until the new one is complete.
        inPlace = existing < 0 && PFMHandle()->HoldsWrites();
        pending = !inPlace && !IsPendingStoredName(LastPathComponent(FileName));
        if (pending) {
            name = PendingStoredName(FileName);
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
    } else if (FileExists(FileName) && !DMHandle()->IsPasswordValid(FileName, password)) {
        bool accepted = false;
        bool skip = true;
        do {
            DoOnPassword(FileName, password, skip);
            accepted = !skip && DMHandle()->IsPasswordValid(FileName, password);
        } while (!skip && !accepted);
        if (!accepted) {
            WipeBytes(password.data(), password.size() * sizeof(char16_t));
            return -1;
        }
    }
    std::string key;
    const int32_t itemNo =
        created >= 0 ? DMHandle()->OpenItem(created, password, key) : DMHandle()->FileOpen(name, password, key);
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
        record->Target = FolderOf(DMHandle()->GetFullFilePath(itemNo)) + std::u16string(LastPathComponent(FileName));
    } else if (inPlace) {
        record->Target = DMHandle()->GetFullFilePath(itemNo);
        record->InPlace = true;
    }
    return AddHandle(std::move(record));
}

bool ArchiveFiles::FinishCreate(const TUserFileHandle &Record)
{
    return !Record.Failed && StoredFileReadsBack(*this, Record.FileID, FReadBackRaw) &&
        (Record.InPlace || SwapStoredFile(*this, DMHandle()->GetFullFilePath(Record.FileID), Record.Target) >= 0);
}

bool ArchiveFiles::FileClose(int32_t Handle) { return CloseHandle(Handle, true); }

void ArchiveFiles::FileDiscard(int32_t Handle) { CloseHandle(Handle, false); }

bool ArchiveFiles::CloseHandle(int32_t Handle, bool Finish)
{
    TUserFileHandle *h = HandleOf(Handle);
    if (h == nullptr) {
        return true;
    }
    DMHandle()->FileClose(h->FileID);
    const std::unique_ptr<TUserFileHandle> record = TakeHandle(Handle);
    if (record->Target.empty()) {
        return true;
    }
    bool finished = false;
    if (Finish) {
        try {
            finished = FinishCreate(*record);
        } catch (const EChangedWithDamage &) {
            throw; // the file took its name; the room of the one it replaced is not free yet
        } catch (...) {
            NoteFileNotMade();
            throw;
        }
        if (!finished) {
            NoteFileNotMade();
        }
    }
    if (!finished) {
        DeleteFile(DMHandle()->GetFullFilePath(record->FileID));
        if (Finish && !record->Failed) {
            SetLastError(kArcFileNotReplaced);
        }
    }
    return finished || !Finish;
}

void ArchiveFiles::DropPendingCreates()
{
    if (!DMHandle() || ReadOnly()) {
        return;
    }
    std::vector<int32_t> pending;
    for (const int32_t handle : OpenHandles()) {
        if (!HandleOf(handle)->Target.empty()) {
            pending.push_back(handle);
        }
    }
    for (const int32_t handle : pending) {
        FileDiscard(handle);
    }
}
