// Copies and moves of one stored file, and the folder test.
#include "archive/bulk_operations.h"

#include "archive/archive_file_system.h"
#include "archive/cipher/arc_kit_util.h"
#include "archive/filesystem/stored_file_swap.h"

#include <algorithm>
#include <vector>

namespace {

constexpr int32_t kCopyPiece = 102400;

} // namespace

bool TArchiveFileSystem::ArchiveBulkOperations::CopyFile(const std::u16string &OldName, const std::u16string &NewName,
                                                         const std::u16string &Password)
{
    // A name the copy would be refused under is refused before anything else happens (a pending one would
    // be taken for the leftover of a change that died).
    if (!IsStorablePath(NewName) || IsPendingStoredPath(NewName)) {
        return false;
    }
    const int32_t oldItem = FArc.DMHandle()->FindByName(OldName);
    if (oldItem < 0) {
        return false;
    }
    TDirectoryElement source;
    FArc.DMHandle()->ReadItem(oldItem, source);
    if (source.IsFolder != 0) {
        return false;
    }
    const int32_t newItem = FArc.DMHandle()->FindByName(NewName);
    if (newItem == oldItem) {
        return true; // a file copied onto itself already holds what the copy would
    }
    if (newItem >= 0) {
        TDirectoryElement existing;
        FArc.DMHandle()->ReadItem(newItem, existing);
        if (existing.IsFolder != 0) {
            return false;
        }
    }
    // The copy is made beside the target and only then takes its place: the target stays whole until
    // the copy is.
    const std::u16string fresh = PendingStoredName(FArc, NewName);
    if (fresh.empty() || FArc.FileCreate(fresh, Password) < 0) {
        return false;
    }
    const int32_t freshItem = FArc.DMHandle()->FindByName(fresh);
    TDirectoryElement target;
    FArc.DMHandle()->ReadItem(freshItem, target);
    // The encryption flag goes with the header: a header without its flag (or the other way round) would
    // leave a copy that no password opens.
    target.PasswordHeader = source.PasswordHeader;
    target.EncMethod = source.EncMethod;
    target.Attributes = source.Attributes;
    FArc.DMHandle()->WriteItem(freshItem, target);
    bool ok = CopyFileContent(OldName, fresh, Password) && FArc.FileSizeOf(fresh) == source.FileSize;
    ok = ok && SwapStoredFile(FArc, fresh, NewName) >= 0;
    if (!ok) {
        FArc.DeleteFile(fresh);
        return false;
    }
    FArc.DoOnFileProgress(&FArc, 100);
    return true;
}

bool TArchiveFileSystem::ArchiveBulkOperations::CopyFileContent(const std::u16string &From, const std::u16string &To,
                                                                const std::u16string &Password)
{
    const int32_t source = FArc.FileOpen(From, 0x20, Password);
    if (source < 0) {
        return false;
    }
    const int32_t target = FArc.FileOpen(To, 0x12, Password);
    if (target < 0) {
        FArc.FileClose(source);
        return false;
    }
    FArc.DoOnFileProgress(&FArc, 0);
    FArc.FProgressMax = static_cast<long double>(FArc.FileSizeOf(From));
    FArc.FProgress = 0;
    std::vector<uint8_t> piece(kCopyPiece);
    bool ok = true;
    while (FArc.FProgress < FArc.FProgressMax) {
        const auto want = static_cast<int32_t>(std::min<long double>(kCopyPiece, FArc.FProgressMax - FArc.FProgress));
        const int32_t got = FArc.FileRead(source, piece.data(), want);
        if (got != want || FArc.FileWrite(target, piece.data(), got) != got) {
            ok = false;
            break;
        }
        FArc.FProgress += got;
        FArc.DoOnFileProgress(&FArc, static_cast<double>(FArc.FProgress / FArc.FProgressMax * 100));
    }
    WipeBytes(piece.data(), piece.size());
    FArc.FileClose(source);
    FArc.FileClose(target);
    return ok;
}

bool TArchiveFileSystem::ArchiveBulkOperations::MoveFile(const std::u16string &OldName, const std::u16string &NewName,
                                                         const std::u16string &Password)
{
    const int32_t oldItem = FArc.DMHandle()->FindByName(OldName);
    if (oldItem >= 0 && oldItem == FArc.DMHandle()->FindByName(NewName)) {
        return FArc.RenameFile(OldName, NewName); // onto itself: at most a change of case
    }
    return CopyFile(OldName, NewName, Password) && FArc.DeleteFile(OldName);
}

bool TArchiveFileSystem::ArchiveBulkOperations::IsFolderEmpty(const std::u16string &Dir)
{
    const std::u16string remembered = FArc.GetCurrentDir();
    bool empty = true;
    if (FArc.SetCurrentDir(Dir)) {
        TSearchRec rec;
        empty = FArc.FindFirst(u"*.*", faAnyFile, rec) != 0;
        FArc.FindClose(rec);
    }
    FArc.SetCurrentDir(remembered);
    return empty;
}

// ---- the archive object's entry points ----

bool TArchiveFileSystem::CopyFile(const std::u16string &OldName, const std::u16string &NewName,
                                  const std::u16string &Password)
{
    return ArchiveBulkOperations(*this).CopyFile(OldName, NewName, Password);
}

bool TArchiveFileSystem::MoveFile(const std::u16string &OldName, const std::u16string &NewName,
                                  const std::u16string &Password)
{
    return ArchiveBulkOperations(*this).MoveFile(OldName, NewName, Password);
}

bool TArchiveFileSystem::IsFolderEmpty(const std::u16string &Dir)
{
    return ArchiveBulkOperations(*this).IsFolderEmpty(Dir);
}
