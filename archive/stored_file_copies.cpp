// Copies and moves of one stored file, and the folder test.
#include "archive/archive_file_system.h"
#include "archive/cipher/arc_kit_util.h"
#include "archive/filesystem/pending_names.h"
#include "archive/filesystem/stored_file_swap.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace {

constexpr int32_t kCopyPiece = 102400;

} // namespace

bool TArchiveFileSystem::CopyFile(const std::u16string &OldName, const std::u16string &NewName,
                                  const std::u16string &Password)
{
    // A name the copy would be refused under is refused before anything else happens (a pending one would
    // be taken for the leftover of a change that died).
    if (!IsStorablePath(NewName) || IsPendingStoredPath(NewName)) {
        return false;
    }
    const int32_t oldItem = DMHandle()->FindByName(OldName);
    if (oldItem < 0) {
        return false;
    }
    TDirectoryElement source;
    DMHandle()->ReadItem(oldItem, source);
    if (source.IsFolder != 0) {
        return false;
    }
    const int32_t newItem = DMHandle()->FindByName(NewName);
    if (newItem == oldItem) {
        return true; // a file copied onto itself already holds what the copy would
    }
    if (newItem >= 0) {
        TDirectoryElement existing;
        DMHandle()->ReadItem(newItem, existing);
        if (existing.IsFolder != 0) {
            return false;
        }
    }
    // The copy is made beside the target and only then takes its place: the target stays whole until
    // the copy is.
    const std::u16string fresh = PendingStoredName(NewName);
    if (fresh.empty() || FileCreate(fresh, Password) < 0) {
        return false;
    }
    const int32_t freshItem = DMHandle()->FindByName(fresh);
    TDirectoryElement target;
    DMHandle()->ReadItem(freshItem, target);
    // The encryption flag goes with the header: a header without its flag (or the other way round) would
    // leave a copy that no password opens.
    target.PasswordHeader = source.PasswordHeader;
    target.EncMethod = source.EncMethod;
    target.Attributes = source.Attributes;
    DMHandle()->WriteItem(freshItem, target);
    bool ok = CopyFileContent(OldName, fresh, Password) && FileSizeOf(fresh) == source.FileSize;
    ok = ok && SwapStoredFile(*this, fresh, NewName) >= 0;
    if (!ok) {
        DeleteFile(fresh);
        return false;
    }
    DoOnFileProgress(this, 100);
    return true;
}

bool TArchiveFileSystem::CopyFileContent(const std::u16string &From, const std::u16string &To,
                                         const std::u16string &Password)
{
    const int32_t source = FileOpen(From, 0x20, Password);
    if (source < 0) {
        return false;
    }
    const int32_t target = FileOpen(To, 0x12, Password);
    if (target < 0) {
        FileClose(source);
        return false;
    }
    DoOnFileProgress(this, 0);
    FProgressMax = static_cast<long double>(FileSizeOf(From));
    FProgress = 0;
    std::vector<uint8_t> piece(kCopyPiece);
    bool ok = true;
    while (FProgress < FProgressMax) {
        const auto want = static_cast<int32_t>(std::min<long double>(kCopyPiece, FProgressMax - FProgress));
        const int32_t got = FileRead(source, piece.data(), want);
        if (got != want || FileWrite(target, piece.data(), got) != got) {
            ok = false;
            break;
        }
        FProgress += got;
        DoOnFileProgress(this, static_cast<double>(FProgress / FProgressMax * 100));
    }
    WipeBytes(piece.data(), piece.size());
    FileClose(source);
    FileClose(target);
    return ok;
}

bool TArchiveFileSystem::MoveFile(const std::u16string &OldName, const std::u16string &NewName,
                                  const std::u16string &Password)
{
    const int32_t oldItem = DMHandle()->FindByName(OldName);
    if (oldItem >= 0 && oldItem == DMHandle()->FindByName(NewName)) {
        return RenameFile(OldName, NewName); // onto itself: at most a change of case
    }
    // A copy that took the new name is followed by the deletion even when the room of the file it
    // replaced is not free yet; that is said once the move is done.
    std::optional<EReplacedWithDamage> damage;
    bool copied = false;
    try {
        copied = CopyFile(OldName, NewName, Password);
    } catch (const EReplacedWithDamage &e) {
        copied = true;
        damage = e;
    }
    const bool moved = copied && DeleteFile(OldName);
    if (damage) {
        throw *damage;
    }
    return moved;
}

bool TArchiveFileSystem::IsFolderEmpty(const std::u16string &Dir)
{
    const std::u16string remembered = GetCurrentDir();
    bool empty = true;
    if (SetCurrentDir(Dir)) {
        TSearchRec rec;
        empty = FindFirst(u"*.*", faAnyFile, rec) != 0;
        FindClose(rec);
    }
    SetCurrentDir(remembered);
    return empty;
}
