// Repair: the archive is rebuilt element by element into a fresh file, which then takes the old one's
// place. A password change goes the same way, enciphering the pages anew.
#include "archive/archive_repair.h"

#include "archive/archive_file_system.h"
#include "archive/cipher/arc_kit_util.h"
#include "archive/filesystem/archive_image_check.h"
#include "archive/host/host_codepage.h"
#include "archive/host/host_files.h"
#include "archive/host/part_file_chain.h"
#include "archive/host/side_files.h"
#include "archive/host/writer_lock.h"
#include "archive/whole_archive.h"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

namespace {

constexpr char16_t kCRLF[] = u"\r\n";
constexpr int32_t kStubCopyPiece = 1048576;

std::u16string Quoted(const std::u16string &path)
{
    std::u16string out = u"\"";
    for (char16_t c : path) {
        out += c;
        if (c == u'"') {
            out += u'"';
        }
    }
    return out + u"\"";
}

std::u16string MessageOf(const std::exception &e) { return Utf8ToUtf16(e.what()); }

// The part size of the rebuilt archive: the one the user gave the archive (its parts stay that size), or,
// where the archive's one part took what the volume allows, what this volume allows. An archive behind a
// program, or held in memory, is rebuilt as one image (see RepairSwap), as before.
int64_t RebuiltPartSize(const TArcHugeFile &host, const std::u16string &fresh)
{
    if (host.InMemory() || host.StubSize() > 0) {
        return -1;
    }
    const int64_t volume = GetMaxFileSize(fresh);
    return volume > 0 && host.PartitionSize() >= volume ? -1 : host.PartitionSize();
}

} // namespace

struct TArchiveFileSystem::ArchiveRepair::RepairCopy {
    TArchiveFileSystem *Fresh = nullptr;
    bool DeleteCorruptedFiles = false;
    bool ChangeEncryption = false;
    bool NewPasswordGiven = false;
    TFFPage Page;
    // How the bytes in Page are enciphered as they stand: pages that a file gained by growing are stored
    // plain even in an encrypted archive, and must stay marked so.
    uint8_t PageEncType = 0;
    // The fresh archive's pages that hold what could not be read: written with a checksum that does not
    // fit them, so that every reader fails on them as on the old ones. The image check expects them so.
    std::vector<int32_t> DamagedPages;
};

void TArchiveFileSystem::ArchiveRepair::DeleteFreshArchive(std::unique_ptr<TArchiveFileSystem> &fresh)
{
    if (!fresh) {
        return;
    }
    try {
        TArcHugeFile *file = fresh->PFMHandle()->ArcFile();
        file->Close();
        // The fresh archive's writer lock would keep its first file in place (TArcHugeFile::DeleteFile):
        // what a rebuild that failed made must not stay, least of all a password change's plain copy.
        fresh->HandOverWriterLock().Release();
        file->DeleteFile();
    } catch (const std::exception &) {
        // the fresh file is ours alone; a failure to remove it leaves a stray side file
        // (".<name>.tmp-<hex>"), which the next opening for writing removes
    }
    fresh.reset();
}

// What a rebuild leaves behind is undone on every way out of Run: the fresh archive, while Run still holds
// it, goes with its file, and the archive's current folder is the one the caller had. Run's thread.
class TArchiveFileSystem::ArchiveRepair::RebuildCleanup
{
public:
    RebuildCleanup(TArchiveFileSystem &Arc, std::unique_ptr<TArchiveFileSystem> &Fresh)
        : FArc(Arc), FFresh(Fresh), FFolder(Arc.GetCurrentDir())
    {}
    RebuildCleanup(const RebuildCleanup &) = delete;
    RebuildCleanup &operator=(const RebuildCleanup &) = delete;
    ~RebuildCleanup()
    {
        DeleteFreshArchive(FFresh);
        try {
            FArc.SetCurrentDir(FFolder);
        } catch (const std::exception &) {
            // the folder stays where the rebuild left it; the archive itself is whole
        }
    }

private:
    TArchiveFileSystem &FArc;
    std::unique_ptr<TArchiveFileSystem> &FFresh;
    const std::u16string FFolder;
};

// A rebuild that runs out of space ends as a whole: it must not go on and leave out what did not fit.
void TArchiveFileSystem::ArchiveRepair::RequireRoom(RepairCopy &Copy)
{
    if (Copy.Fresh->LastError() != kArcDiskFull) {
        return;
    }
    try {
        FArc.DoOnDiskFull();
    } catch (const std::exception &) {
        // the handler's trouble is not the repair's
    }
    throw Exception("Not enough space");
}

bool TArchiveFileSystem::ArchiveRepair::RepairFolder(RepairCopy &Copy, int32_t ItemNo, const std::u16string &Path,
                                                     std::u16string &Log)
{
    try {
        if (!Copy.Fresh->ForceDirectories(Path)) {
            RequireRoom(Copy);
        }
    } catch (const Exception &e) {
        if (Copy.Fresh->LastError() == kArcDiskFull) {
            throw;
        }
        Log += u"Directory #" + WideDecimal(ItemNo) + u": " + Quoted(Path) + u" deleted. Error: " + kCRLF +
            MessageOf(e) + kCRLF;
    }
    if (!Copy.Fresh->DirectoryExists(Path)) {
        Log += u"Directory " + Quoted(Path) + u" deleted. " + kCRLF;
        return false;
    }
    return true;
}

// Reads the page that holds Position into Copy.Page: exactly as stored, or deciphered when the pages of
// this file change their key. The bytes of the file it holds; 0 with FLastError set when it cannot be
// read and damaged files are to be left out.
int32_t TArchiveFileSystem::ArchiveRepair::RepairReadPage(RepairCopy &Copy, const TDirectoryElement &Old,
                                                          int64_t Position)
{
    const int32_t D = FArc.PFMHandle()->PageDataSize();
    const auto n = static_cast<int32_t>(std::min<int64_t>(D, Old.FileSize - Position));
    if (n <= 0) {
        return 0;
    }
    TIntegerArray pages(0, 10, 100);
    TDirectoryElement e = Old;
    try {
        FArc.UFMHandle()->GetPages(e, Position, n, false, pages);
        if (pages.ItemCount == 0) {
            throw Exception("TArchiveFileSystem.Repair - no pages were found by UFM.");
        }
    } catch (const Exception &) {
        if (Copy.DeleteCorruptedFiles) {
            FArc.SetLastError(kArcPageMapUnreadable);
            return 0;
        }
        throw;
    }
    const bool decipher = Copy.ChangeEncryption && Old.EncMethod == 0 && FArc.GetEncrypted();
    bool read = false;
    Copy.Page.PageHeader.EncType = 0;
    try {
        read = FArc.PFMHandle()->ReadPage(Copy.Page, pages[0], -1, {}, !decipher);
    } catch (const Exception &) {
        if (Copy.DeleteCorruptedFiles) {
            FArc.SetLastError(kArcFilePageUnreadable);
            return 0;
        }
        throw;
    }
    // A page of another kind where the file's data belongs is damage, however its checksum reads.
    const bool misplaced = read && !PageTypeFits(Copy.Page.PageHeader, ptFileData);
    read = read && !misplaced;
    Copy.PageEncType = read && decipher ? 0 : Copy.Page.PageHeader.EncType;
    if (!read) {
        FArc.SetLastError(misplaced ? kArcChecksumMismatch : FArc.PFMHandle()->LastError());
        if (Copy.DeleteCorruptedFiles) {
            return 0;
        }
    }
    return n;
}

// Writes Copy.Page as the fresh file's page at Position; the file grows to Position + Count. Page receives
// the page it went to.
int32_t TArchiveFileSystem::ArchiveRepair::RepairWritePage(RepairCopy &Copy, int32_t Handle, int64_t Position,
                                                           int32_t Count, int32_t &Page)
{
    FArc.SetLastError(kArcOk);
    TArchiveFileSystem &fresh = *Copy.Fresh;
    TUserFileHandle *h = fresh.HandleOf(Handle);
    if (h == nullptr) {
        return 0;
    }
    TDirectoryElement e;
    fresh.DMHandle()->ReadItem(h->FileID, e);
    TIntegerArray pages(0, 10, 100);
    if (!fresh.UFMHandle()->GetPages(e, Position, Count, true, pages) || pages.ItemCount == 0) {
        FArc.SetLastError(fresh.UFMHandle()->LastError());
        fresh.DMHandle()->WriteItem(h->FileID, e);
        return 0;
    }
    const bool encipher = Copy.ChangeEncryption && e.EncMethod == 0 && Copy.NewPasswordGiven;
    Copy.Page.PageHeader.NextPageNo = -1;
    Copy.Page.PageHeader.PageType = ptFileData;
    Copy.Page.PageHeader.EncType = encipher ? 1 : 0;
    Copy.Page.PageHeader.CrcType = 0;
    int32_t written = 0;
    if (fresh.PFMHandle()->WritePage(Copy.Page, pages[0], -1, {})) {
        // The header again, now naming how the stored bytes are enciphered: anew under the fresh key, or
        // as they were stored. Marking a plain page with the file's encryption would have it deciphered
        // into garbage on every read.
        Copy.Page.PageHeader.EncType = encipher ? 1 : Copy.PageEncType;
        TFFPage header;
        header.PageHeader = Copy.Page.PageHeader;
        if (fresh.PFMHandle()->WritePage(header, pages[0], 0, {})) {
            written = Count;
            Page = pages[0];
        }
    }
    if (written == 0) {
        FArc.SetLastError(fresh.PFMHandle()->LastError());
    }
    h->Position = Position + written;
    const int64_t size = e.FileSize;
    e.FileSize = std::max(size, h->Position);
    fresh.DMHandle()->WriteItem(h->FileID, e);
    return written;
}

void TArchiveFileSystem::ArchiveRepair::RepairCopyFile(RepairCopy &Copy, const TDirectoryElement &Old,
                                                       const std::u16string &Path, std::u16string &Log)
{
    TArchiveFileSystem &fresh = *Copy.Fresh;
    const int32_t handle = fresh.FileOpen(Path, kArcModeCreate);
    if (handle < 0) {
        RequireRoom(Copy);
        Log += u"File " + Quoted(Path) + u" deleted. " + kCRLF;
        return;
    }
    const int32_t freshId = fresh.HandleOf(handle)->FileID;
    TDirectoryElement e;
    fresh.DMHandle()->ReadItem(freshId, e);
    e.PasswordHeader = Old.PasswordHeader;
    e.EncMethod = Old.EncMethod;
    e.Attributes = Old.Attributes;
    e.CreationTime = Old.CreationTime;
    e.LastModifiedTime = Old.LastModifiedTime;
    e.LastAccessTime = Old.LastAccessTime;
    fresh.DMHandle()->WriteItem(freshId, e);

    const int32_t D = FArc.PFMHandle()->PageDataSize();
    const int64_t pageCount = (Old.FileSize + D - 1) / D;
    const auto lastSize = static_cast<int32_t>(Old.FileSize % D == 0 ? D : Old.FileSize % D);
    bool leftOut = false;
    std::vector<int32_t> damaged; // the fresh file's pages that hold what could not be read
    FArc.SetLastError(kArcOk);
    for (int64_t i = 0; i < pageCount; ++i) {
        std::fill(Copy.Page.Storage.begin(), Copy.Page.Storage.end(), 0);
        const bool last = i == pageCount - 1;
        const int32_t want = last ? lastSize : D;
        const int32_t got = RepairReadPage(Copy, Old, i * D);
        const bool unread = FArc.LastError() != kArcOk;
        if (Copy.DeleteCorruptedFiles && (unread || got < want)) {
            Log += u"File " + Quoted(Path) + u" deleted. " + kCRLF;
            leftOut = true;
            break;
        }
        // A page to be enciphered anew must be read first: a password change cannot carry what it cannot
        // read over to the new key, and one that left a file short would lose it unseen.
        if (unread && Copy.ChangeEncryption) {
            throw Exception("TArchiveFileSystem.ChangeEncryption - " + Utf16ToUtf8(Path) +
                            " cannot be read whole (its page " + std::to_string(i + 1) + " of " +
                            std::to_string(pageCount) + ": error " + std::to_string(FArc.LastError()) + ")");
        }
        if (unread) {
            // What an unreadable header said of its coding is no more to be trusted than its data.
            Copy.PageEncType = std::min<uint8_t>(Copy.PageEncType, 1);
        }
        int32_t page = -1;
        if (RepairWritePage(Copy, handle, i * D, want, page) < want) {
            try {
                FArc.DoOnDiskFull();
            } catch (const std::exception &) {
                // the handler's trouble is not the repair's
            }
            throw Exception("Not enough space");
        }
        if (unread) {
            damaged.push_back(page);
        }
    }
    WipeBytes(Copy.Page.pData, Copy.Page.Storage.size());
    if (leftOut || FArc.LastError() != kArcOk) {
        FArc.SetLastError(kArcOk);
        fresh.FileDiscard(handle);
        return;
    }
    fresh.FileClose(handle);
    if (!fresh.FileExists(Path)) {
        RequireRoom(Copy);
        throw Exception("TArchiveFileSystem.Repair - " + Utf16ToUtf8(Path) +
                        " could not be stored in the rebuilt archive.");
    }
    if (Copy.DeleteCorruptedFiles && fresh.FileSizeOf(Path) != Old.FileSize) {
        throw Exception("TArchiveFileSystem.Repair - size of " + Utf16ToUtf8(Path) + " changed while copying.");
    }
    if (!damaged.empty()) {
        for (const int32_t page : damaged) {
            MarkPageDamaged(Copy, page);
        }
        Log += u"File " + Quoted(Path) + u" kept, but not whole: " +
            WideDecimal(static_cast<long long>(damaged.size())) + u" of its pages could not be read. " + kCRLF;
    }
}

// A page that holds what could not be read gets a checksum that does not fit it, so that every reader
// fails on it as on the old one. Only once its file has its name: the file reads back whole before it
// takes it.
void TArchiveFileSystem::ArchiveRepair::MarkPageDamaged(RepairCopy &Copy, int32_t Page)
{
    TPageFileManager &pages = *Copy.Fresh->PFMHandle();
    TFFPage header;
    bool marked = pages.ReadPage(header, Page, 0, {}, true);
    if (marked) {
        header.PageHeader.CRC = ~header.PageHeader.CRC;
        marked = pages.WritePage(header, Page, 0, {});
    }
    if (!marked) {
        throw Exception("TArchiveFileSystem.Repair - page " + std::to_string(Page) +
                        " of the rebuilt archive could not be marked as damaged (error " +
                        std::to_string(pages.LastError()) + ").");
    }
    Copy.DamagedPages.push_back(Page);
}

// The rebuilt image takes the place of the archive's content in memory: the host file keeps its name and
// whatever stands in front of the archive, and the disk copy stays as it is until the archive goes back
// to disk.
void TArchiveFileSystem::ArchiveRepair::RepairSwapInMemory(std::unique_ptr<TArchiveFileSystem> &Fresh,
                                                           bool ChangeEncryption, const std::u16string &newPassword)
{
    TMemoryStream image;
    Fresh->SaveToStream(image);
    std::string key = Fresh->PFMHandle()->Ciphers().ArchiveKey();
    Fresh.reset();
    FArc.TakeImage(image, key, ChangeEncryption, newPassword);
}

// An archive behind a program is rebuilt behind a copy of that program: repair must not turn an
// executable into a bare archive. True when Output holds the program and then the rebuilt archive.
bool TArchiveFileSystem::ArchiveRepair::RepairWriteBehindStub(int64_t StubSize, const std::u16string &Rebuilt,
                                                              const std::u16string &Output)
{
    try {
        TArcHugeFile archive(Rebuilt, true, false, false, -1);
        if (!archive.Open(false, false)) {
            return false;
        }
        TFileStream program(NativePathOf(FArc.FileName()), fmOpenRead);
        {
            TFileStream out(NativePathOf(Output), fmCreate);
            std::vector<char> piece(kStubCopyPiece);
            for (int64_t left = StubSize; left > 0;) {
                const auto n = static_cast<int32_t>(std::min<int64_t>(kStubCopyPiece, left));
                program.ReadBuffer(piece.data(), n);
                out.WriteBuffer(piece.data(), n);
                left -= n;
            }
            archive.SaveToStream(out);
        }
        archive.Close();
        struct stat st {};
        if (::stat(NativePathOf(FArc.FileName()).c_str(), &st) == 0) {
            ::chmod(NativePathOf(Output).c_str(), st.st_mode & 07777);
        }
        return IsArcFile(Output);
    } catch (const std::exception &) {
        HostDeleteFile(Output);
        return false;
    }
}

bool TArchiveFileSystem::ArchiveRepair::RepairSwap(std::unique_ptr<TArchiveFileSystem> &Fresh, bool ChangeEncryption,
                                                   const std::u16string &newPassword, std::vector<int32_t> DamagedPages)
{
    if (FArc.InMemory()) {
        RepairSwapInMemory(Fresh, ChangeEncryption, newPassword);
        return true;
    }
    TArcHugeFile &host = *FArc.PFMHandle()->ArcFile();
    const int64_t stubSize = host.StubSize();
    // Files that stop being part of the archive once the rebuilt one has its name: further parts of the
    // chain at its name, and all of an unfinished creation's own chain.
    std::vector<std::u16string> stale = ChainPartNames(FArc.FileName());
    stale.erase(stale.begin());
    if (host.FileName() != FArc.FileName()) {
        for (size_t i = 0; i < host.PartCount(); ++i) {
            stale.push_back(host.PartFileName(i));
        }
    }
    host.Close();
    Fresh->PFMHandle()->ArcFile()->Close(); // flushes the rebuilt file to the disk
    auto giveUp = [&] {
        FArc.PFMHandle()->ArcFile()->Open(false, true);
        DeleteFreshArchive(Fresh);
        FArc.SetLastError(kArcRepairSwapFailed);
        return false;
    };
    std::u16string rebuilt = Fresh->FileName();
    std::u16string withProgram;
    if (stubSize > 0) {
        withProgram = SideFileName(FArc.FileName());
        if (withProgram.empty() || !RepairWriteBehindStub(stubSize, Fresh->FileName(), withProgram) ||
            !FlushFileToDisk(withProgram)) {
            if (!withProgram.empty()) {
                HostDeleteFile(withProgram);
            }
            return giveUp();
        }
        rebuilt = withProgram;
    }
    // The rebuilt archive must open with the password it is meant to have and read back whole before
    // it takes the name; the name then goes over to it in one rename, so that it always opens.
    const std::u16string password = ChangeEncryption ? newPassword : FArc.Password();
    try {
        TPageFileManager check(rebuilt, 0, password, {}, {}, false, 4096, 8, -1);
        std::sort(DamagedPages.begin(), DamagedPages.end());
        CheckArchiveImage(check, DamagedPages);
    } catch (const std::exception &) {
        if (!withProgram.empty()) {
            HostDeleteFile(withProgram);
        }
        return giveUp();
    }
    // The rebuilt file is held for writing before it takes the name (the fresh archive holds its own
    // file already): a writer that waited for the old one finds the new one taken.
    ArchiveWriterLock next;
    if (withProgram.empty()) {
        next = Fresh->HandOverWriterLock();
    } else if (next.Take(withProgram, false) != ArchiveWriterLock::Outcome::Held) {
        HostDeleteFile(withProgram);
        return giveUp();
    }
    if (!PutSideFileInPlace(rebuilt, FArc.FileName())) {
        if (!withProgram.empty()) {
            HostDeleteFile(withProgram);
        }
        return giveUp();
    }
    for (const auto &name : stale) {
        HostDeleteFile(name);
    }
    if (!withProgram.empty()) {
        DeleteFreshArchive(Fresh);
    }
    FArc.ReleaseManagers();
    Fresh.reset();
    FArc.TakeRebuiltFile(std::move(next), ChangeEncryption, newPassword);
    return true;
}

bool TArchiveFileSystem::ArchiveRepair::Run(std::u16string &Log, bool DeleteCorruptedFiles, bool ChangeEncryption,
                                            const std::u16string &newPassword, const std::u16string &newQuestion,
                                            const std::u16string &newAnswer)
{
    std::unique_ptr<TArchiveFileSystem> fresh;
    const RebuildCleanup cleanup(FArc, fresh);
    Log.clear();
    FArc.FCancel = false;
    if (!FArc.InMemory() && FArc.PFMHandle()->DiskFree() < FArc.DiskSize()) {
        Log = u"Not enough space.";
        try {
            FArc.DoOnDiskFull();
        } catch (const std::exception &) {
            // the handler's trouble is not the repair's
        }
        return false;
    }
    FArc.SetLastError(kArcOk);
    // A side name that no file bears: a file of the user's is neither replaced nor opened.
    const std::u16string freshName = SideFileName(FArc.FileName());
    if (freshName.empty()) {
        FArc.SetLastError(kArcRepairSwapFailed);
        return false;
    }
    const TSingleFileHeader &old = FArc.PFMHandle()->Header();
    // Pages below the engine's minimum size are refused by every opening, so no archive at hand needs
    // the minimum lowered for its rebuild.
    // Copies: the header is packed, and its fields must not be passed on by reference.
    const int32_t pageSize = old.PageSize;
    const int32_t extentPageCount = old.ExtentPageCount;
    const int64_t partSize = RebuiltPartSize(*FArc.PFMHandle()->ArcFile(), freshName);
    try {
        fresh = std::make_unique<TArchiveFileSystem>(
            freshName, kArcModeCreate, FArc.InMemory(), ChangeEncryption ? newPassword : FArc.Password(),
            ChangeEncryption ? newQuestion : std::u16string{}, ChangeEncryption ? newAnswer : std::u16string{},
            FArc.GetCompressionLevel(), pageSize, extentPageCount, partSize);
        if (!ChangeEncryption) {
            // The old password, question, answer and key go over unchanged: the pages are copied as stored.
            fresh->PFMHandle()->Header().PasswordHeader = old.PasswordHeader;
            fresh->PFMHandle()->Header().EncMethod = old.EncMethod;
            fresh->PFMHandle()->Ciphers().SetArchiveKey(FArc.PFMHandle()->Ciphers().ArchiveKey());
            // The directory page that confirms the key was made under the fresh archive's own key.
            fresh->DMHandle()->RewritePages();
        }
    } catch (const Exception &e) {
        Log += u"Critical error occured. Original file restored." + std::u16string(kCRLF) + MessageOf(e);
        // A creation that failed half-way left its file without an archive object to delete it.
        if (fresh == nullptr && HostFileExists(freshName)) {
            HostDeleteFile(freshName);
        }
        return false;
    }
    RepairCopy copy;
    copy.Fresh = fresh.get();
    copy.DeleteCorruptedFiles = DeleteCorruptedFiles;
    copy.ChangeEncryption = ChangeEncryption;
    copy.NewPasswordGiven = !newPassword.empty();
    try {
        FArc.PFMHandle()->AllocPageBuffer(copy.Page);
    } catch (const std::bad_alloc &) {
        FArc.SetLastError(kArcNoPageBuffer);
        return false;
    }
    try {
        fresh->PFMHandle()->SaveSFHeader();
        FArc.FProgressMax = FArc.DMHandle()->ItemCount();
        FArc.FProgress = 0;
        for (int32_t q = 0; q < FArc.DMHandle()->ItemCount(); ++q) {
            FArc.DoOnProgress(
                static_cast<double>(FArc.FProgressMax > 0 ? FArc.FProgress / FArc.FProgressMax * 100 : 0));
            if (FArc.FCancel) {
                Log += u"RepairFile cancelled. Original file restored." + std::u16string(kCRLF);
                return false;
            }
            FArc.FProgress = q + 1;
            TDirectoryElement e;
            FArc.DMHandle()->ReadItem(q, e);
            if (e.IsDeleted != 0) {
                continue;
            }
            const std::u16string path = FArc.DMHandle()->GetFullFilePath(q);
            if (e.IsFolder != 0) {
                RepairFolder(copy, q, path, Log);
                continue;
            }
            if (e.ParentID >= 0 && !RepairFolder(copy, e.ParentID, FArc.DMHandle()->GetFullFilePath(e.ParentID), Log)) {
                continue;
            }
            RepairCopyFile(copy, e, path, Log);
        }
    } catch (const Exception &e) {
        Log += u"Critical error occured. Original file restored." + std::u16string(kCRLF) + MessageOf(e);
        return false;
    }
    TPageFileManager::FreePageBuffer(copy.Page);
    // A new password is the whole archive's or nothing: one that left a folder or a file behind would
    // lose it with no one told.
    if (ChangeEncryption && !Log.empty()) {
        Log += u"Password not changed: the archive could not be copied whole. Original file restored." +
            std::u16string(kCRLF);
        return false;
    }
    if (!RepairSwap(fresh, ChangeEncryption, newPassword, std::move(copy.DamagedPages))) {
        return false;
    }
    FArc.DoOnProgress(100);
    return true;
}

// ---- the archive object's entry points ----

bool TArchiveFileSystem::Repair(std::u16string &Log, bool DeleteCorruptedFiles)
{
    if (ReadOnly()) {
        return false;
    }
    return InternalRepair(Log, DeleteCorruptedFiles, false, {}, {}, {});
}

bool TArchiveFileSystem::InternalRepair(std::u16string &Log, bool DeleteCorruptedFiles, bool ChangeEncryption,
                                        const std::u16string &newPassword, const std::u16string &newQuestion,
                                        const std::u16string &newAnswer)
{
    return ArchiveRepair(*this).Run(Log, DeleteCorruptedFiles, ChangeEncryption, newPassword, newQuestion, newAnswer);
}
