/*
 * Keeps an archive's directory as a table in memory and a chain of pages on disk, and runs the
 * path operations on it. An element's number fixes its place: divided by FDIRElementsPerPage it
 * gives the index in DIRPageMap, and the remainder gives the slot on that page. A change goes into
 * FDIR first, then WriteDirPage fills the page from the table, at once or, while writes are held,
 * later through WriteHeldPages. Path operations resolve names against CurrentDir and store
 * elements through AddItem or WriteItem. A lookup gives -1 for the root, which has no element, and
 * a lower number for a path not found.
 */
#include "archive/directory/directory_manager.h"

#include "archive/cipher/arc_kit_util.h"
#include "archive/host/host_codepage.h"
#include "archive/pages/engine_trace.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>

namespace {

// The root has no element of its own: creating it is refused, and its existence is answered
// without a lookup.
bool IsRootName(std::u16string_view name) { return name == u"\\" || name == u"/"; }

// Adds 32 to the letters A to Z ('A', 65, becomes 'a', 97) and leaves other characters alone, so
// "ÄB" becomes "Äb". RenameFile uses it to tell a mere change of case from a clash of names.
std::u16string LowerAscii(std::u16string_view text)
{
    std::u16string out(text);
    for (auto &c : out) {
        if (c >= u'A' && c <= u'Z') {
            c = static_cast<char16_t>(c + 32);
        }
    }
    return out;
}

} // namespace

// Members are initialised in the order the class declares them: FDIRElementsPerPage must stay
// declared before FDIRPageSize and FDIR, which are computed from it. Elements do not straddle
// pages: with 4,000 data bytes and 512-byte elements a page takes 7, and 416 bytes stay unused. A
// damaged directory makes the constructor throw, through Load.
TDIRManager::TDIRManager(TPageFileManager *PageFileManager, TFreeSpaceManager *FreeSpaceManager)
    : FSMHandle(FreeSpaceManager), DIRPageMap(0, 10, 1000),
      FDIRElementsPerPage(PageFileManager->PageDataSize() / kDirElementSize),
      FDIRPageSize(FDIRElementsPerPage * kDirElementSize), PFMHandle(PageFileManager),
      FDIR(0, FDIRElementsPerPage, 10 * FDIRElementsPerPage), FOpenedFiles(0, 64, 4096)
{
    Load();
}

// Follows the page chain from DIRFirstPageNo for DIRPageCount pages, replacing the table, the page
// map and the open counts. Can be called again on the same object.
void TDIRManager::Load()
{
    // The new table may have deleted slots anywhere, so the search for one starts over.
    FReuseFrom = 0;
    TSingleFileHeader &h = PFMHandle->Header();
    if (ArcTracing()) {
        ArcTrace("TDIRManager.Load DIRPageCount=" + std::to_string(h.DIRPageCount) + " DIRFirstPageNo=" +
                 std::to_string(h.DIRFirstPageNo) + " DIRElementsCount=" + std::to_string(h.DIRElementsCount));
    }
    // A table that claims more elements than its pages hold, or more pages than the archive, is damage.
    if (int64_t{h.DIRElementsCount} > int64_t{h.DIRPageCount} * FDIRElementsPerPage ||
        h.DIRPageCount > h.TOTALPageCount) {
        throw Exception("TDIRManager.Load - directory element count " + std::to_string(h.DIRElementsCount) +
                        " exceeds the capacity of its " + std::to_string(h.DIRPageCount) + " pages.");
    }
    // Emptied after the check of the counts, so a header refused there leaves the old table in
    // place.
    DIRPageMap.SetSize(0);
    FDIR.SetSize(0);
    FOpenedFiles.SetSize(0);
    TFFPage page;
    PFMHandle->AllocPageBuffer(page);
    // Room for the whole table at once, as far as the file can hold it (a damaged count asks for more).
    const int64_t pagesThere = std::min<int64_t>(h.DIRPageCount, PFMHandle->FileSize() / h.PageSize);
    // For example, a header claiming 1,000 pages and 8,000 elements over a file of 10 pages, at 8
    // elements a page, asks for room for 80.
    const auto count = static_cast<int32_t>(std::min<int64_t>(h.DIRElementsCount, pagesThere * FDIRElementsPerPage));
    FDIR.SetSize(count);
    // A chain that comes back to a page it passed is damage. The pages the file holds are marked in a
    // bitmap (a tree node per page took a few percent of listing 100,000 files); others, if any, in a set.
    std::vector<bool> seenInFile(static_cast<size_t>(std::max<int64_t>(PFMHandle->FileSize() / h.PageSize, 0)));
    std::set<int32_t> seenBeyond;
    // Marks the page and tells whether this was the first time. Negative numbers and those past
    // the file's end cannot index the bitmap, so they go to the set.
    const auto firstVisit = [&](int32_t no) {
        if (no >= 0 && static_cast<size_t>(no) < seenInFile.size()) {
            const bool first = !seenInFile[static_cast<size_t>(no)];
            seenInFile[static_cast<size_t>(no)] = true;
            return first;
        }
        return seenBeyond.insert(no).second;
    };
    // Each page's elements go straight into the table; the indexes are built once at the end.
    int32_t pageNo = h.DIRFirstPageNo;
    TDirectoryElement e;
    for (int32_t i = 0; i < h.DIRPageCount; ++i) {
        // The visit is tested first, so a page the chain comes back to is not read a second time.
        // On failure what was read is wiped and the table emptied: no half-loaded directory
        // remains.
        if (!firstVisit(pageNo) || !PFMHandle->ReadPage(page, pageNo, FDIRPageSize, {}, false) ||
            !PageTypeFits(page.PageHeader, ptDirectory)) {
            WipeBytes(page.pData, page.Storage.size());
            FDIR.SetSize(0);
            h.DIRPageCount = i > 1 ? i - 1 : 0;
            h.DIRElementsCount = h.DIRPageCount * FDIRElementsPerPage;
            throw Exception("TDIRManager.Load - can not load page, pageNo = " + std::to_string(pageNo));
        }
        DIRPageMap.Append(pageNo);
        // The last page may be partly used: 20 elements at 8 a page are taken as 8, 8 and 4. The
        // count from the header decides, not the contents of the slots.
        for (int32_t s = 0; s < FDIRElementsPerPage && FDIR.ItemCount < h.DIRElementsCount; ++s) {
            // Copied out because the page buffer is plain bytes, not necessarily aligned for an
            // element.
            std::memcpy(&e, page.pData + static_cast<size_t>(s) * kDirElementSize, kDirElementSize);
            FDIR.AppendUnindexed(e);
        }
        // The link of the last counted page is not followed, since the loop ends by DIRPageCount.
        pageNo = page.PageHeader.NextPageNo;
    }
    WipeBytes(page.pData, page.Storage.size());
    // The last element copied may carry a password header, so the local copy is wiped like the
    // page.
    WipeBytes(&e, sizeof e);
    // The elements were appended without being indexed, so lookups by name need this step first.
    FDIR.BuildIndexes();
    // One open count per element, under the same number; AddItem must extend both arrays together.
    FOpenedFiles.SetSize(FDIR.ItemCount);
    if (ArcTracing()) {
        for (int32_t i = 0; i < FDIR.ItemCount; ++i) {
            const TDirectoryElement &item = FDIR.Item(i);
            ArcTrace("TDIRManager.Load Item=" + std::to_string(i) + " ParentID=" + std::to_string(item.ParentID) +
                     " IsFolder=" + std::to_string(item.IsFolder) + " IsDeleted=" + std::to_string(item.IsDeleted) +
                     " Name=" + StoredName(item));
        }
    }
}

// Writes the page from the table, or just marks it while the page manager holds writes. The caller
// must have changed FDIR already, since nothing of the change is passed here. freshHeader is for a
// page just added at the end of the chain; the two texts start the exception messages.
void TDIRManager::WriteDirPage(int32_t pageIndex, bool freshHeader, const char *loadError, const char *saveError)
{
    // A new page goes out at once: the page before it names it in its header, which a later write reads.
    // While writes are held it is held too, its header made when it goes out.
    const auto at = static_cast<size_t>(pageIndex);
    if (PFMHandle->HoldsWrites()) {
        if (at >= FHeldPages.size()) {
            FHeldPages.resize(at + 1);
            FUnwritten.resize(at + 1);
        }
        // Counts a page once however often it changes: three changes to page 2 and one to page 5
        // make 2. WriteHeldPages relies on this number to know when it is done.
        FHeldCount += FHeldPages[at] ? 0 : 1;
        FHeldPages[at] = true;
        // Once set, the mark outlasts later changes made without freshHeader, as the page on disk
        // still has no header to read back.
        FUnwritten[at] = FUnwritten[at] || freshHeader;
        return;
    }
    // The write below takes the whole page from the table, earlier held changes included, so the
    // mark is dropped.
    if (at < FHeldPages.size() && FHeldPages[at]) {
        FHeldPages[at] = false;
        --FHeldCount;
    }
    WritePageOut(pageIndex, freshHeader, loadError, saveError);
}

// Fills the page's slots from FDIR and writes it regardless of any hold; WriteHeldPages needs
// that, as WriteDirPage would only mark the page again.
void TDIRManager::WritePageOut(int32_t pageIndex, bool freshHeader, const char *loadError, const char *saveError)
{
    const int32_t pageNo = DIRPageMap[pageIndex];
    // Every byte that goes out is set below, and the header too: the kept page needs no clearing.
    TFFPage &page = FOutPage;
    PFMHandle->ReusePageBuffer(page);
    const auto at = static_cast<size_t>(pageIndex);
    if (freshHeader || Unwritten(at)) {
        page.PageHeader = TPageHeader{};
        // A page just added ends the chain, so its link is -1. One written later from its mark may
        // have gained a successor, which DIRPageMap knows by now.
        page.PageHeader.NextPageNo =
            freshHeader || pageIndex + 1 == DIRPageMap.ItemCount ? -1 : DIRPageMap[pageIndex + 1];
        page.PageHeader.PageType = ptDirectory;
        page.PageHeader.CrcType = 0;
        page.PageHeader.EncType = PFMHandle->Header().EncMethod;
        if (!freshHeader) {
            // The page has a header on disk from here on, so the next write reads it back and
            // keeps its link.
            FUnwritten[at] = false;
        }
    } else if (!PFMHandle->ReadPage(page, pageNo, 0, {}, false)) {
        throw Exception(std::string(loadError) + std::to_string(pageNo));
    }
    for (int32_t s = 0; s < FDIRElementsPerPage; ++s) {
        // With 8 elements a page, slot 3 of page index 2 is element 19.
        const int32_t item = pageIndex * FDIRElementsPerPage + s;
        uint8_t *slot = page.pData + static_cast<size_t>(s) * kDirElementSize;
        if (item < FDIR.ItemCount) {
            std::memcpy(slot, &FDIR.Item(item), kDirElementSize);
        } else {
            // Slots past the last element go out as zeros, not as whatever the reused buffer held.
            // With 20 elements, page index 2 has elements 16 to 19 in slots 0 to 3, and slots 4 to
            // 7 are cleared.
            std::memset(slot, 0, kDirElementSize);
        }
    }
    const bool written = PFMHandle->WritePage(page, pageNo, FDIRPageSize, {});
    // Wiped before the result is looked at, so a failed write leaves no elements in the kept
    // buffer either.
    WipeBytes(page.pData, page.Storage.size());
    if (!written) {
        throw Exception(std::string(saveError) + std::to_string(pageNo));
    }
}

// Does nothing when the directory has a page. The element count stays as it is, so the first
// AddItem finds room on this page and takes no other.
void TDIRManager::MakeFirstPage()
{
    TSingleFileHeader &h = PFMHandle->Header();
    if (h.DIRPageCount > 0) {
        return;
    }
    TIntegerArray pages(0, 1, 1);
    if (!FSMHandle->GetPages(1, h.HDRPageCount, false, pages)) {
        FLastError = kArcDiskFull;
        throw Exception("TDIRManager.MakeFirstPage - can not allocate the first directory page.");
    }
    h.DIRFirstPageNo = pages[0];
    DIRPageMap.Append(pages[0]);
    h.DIRPageCount = 1;
    WriteDirPage(0, true, "TDIRManager.AddItem - can not load  page, pageNo = ",
                 "TDIRManager.AddItem - can not save page, pageNo = ");
    PFMHandle->SaveSFHeader();
}

// While writes are held this just marks the pages; WriteHeldPages then sends them out.
void TDIRManager::RewritePages()
{
    for (int32_t i = 0; i < DIRPageMap.ItemCount; ++i) {
        WriteDirPage(i, false, "TDIRManager.WriteItem - can not load  page, pageNo = ",
                     "TDIRManager.WriteItem - can not save page, pageNo = ");
    }
}

// Goes through the pages in chain order and stops once FHeldCount reaches 0, so the pages after
// the last marked one are not looked at. Needs the table in its final state, as the elements are
// taken from it now.
void TDIRManager::WriteHeldPages()
{
    for (size_t at = 0; FHeldCount > 0 && at < FHeldPages.size(); ++at) {
        if (!FHeldPages[at]) {
            continue;
        }
        FHeldPages[at] = false;
        --FHeldCount;
        WritePageOut(static_cast<int32_t>(at), false, "TDIRManager.WriteItem - can not load  page, pageNo = ",
                     "TDIRManager.WriteItem - can not save page, pageNo = ");
    }
}

// Reuses the first deleted slot if there is one, else appends, taking a new page when the last is
// full. Returns false with kArcDiskFull in FLastError when no page can be had, and throws when a
// page cannot be read or written.
bool TDIRManager::AddItem(const TDirectoryElement &item, int32_t *ItemNo)
{
    for (int32_t i = FReuseFrom; i < FDIR.ItemCount; ++i) {
        if (FDIR.Item(i).IsDeleted != 0) {
            WriteItem(i, item);
            // Set after WriteItem, which may itself lower FReuseFrom. The slots up to i are in use
            // now, so the next search begins behind it. The counts in the header do not change on
            // this path, so it is not saved.
            FReuseFrom = i + 1;
            if (ItemNo != nullptr) {
                *ItemNo = i;
            }
            return true;
        }
    }
    // No deleted slot was found, and the element appended below gets number ItemCount. With 5
    // elements the new one is 5, and the next search starts at 6.
    FReuseFrom = FDIR.ItemCount + 1;
    TSingleFileHeader &h = PFMHandle->Header();
    // True when the pages are full, and also for an archive without pages (0 == 0). After
    // MakeFirstPage it is false, 8 against 0 at 8 elements a page, and that page is used.
    if (int64_t{h.DIRPageCount} * FDIRElementsPerPage == h.DIRElementsCount) {
        TIntegerArray pages(0, 10, 100);
        const int32_t start = h.DIRPageCount > 0 ? DIRPageMap.Last() : h.HDRPageCount;
        if (!FSMHandle->GetPages(1, start, h.DIRPageCount > 8, pages)) {
            FLastError = kArcDiskFull;
            return false;
        }
        const int32_t newPage = pages[0];
        if (h.DIRPageCount == 0) {
            h.DIRFirstPageNo = newPage;
        } else if (!Unwritten(static_cast<size_t>(DIRPageMap.ItemCount - 1))) {
            // (A last page still held names the new one when it goes out.)
            TFFPage last;
            const int32_t lastNo = DIRPageMap.Last();
            if (!PFMHandle->ReadPage(last, lastNo, 0, {}, false)) {
                throw Exception("TDIRManager.AddItem - can not load last page, pageNo = " + std::to_string(lastNo));
            }
            // The old last page is linked before the header with the new page count is saved. Load
            // goes by that count, so until then it does not follow the link.
            last.PageHeader.NextPageNo = newPage;
            if (!PFMHandle->WritePage(last, lastNo, 0, {})) {
                throw Exception("TDIRManager.AddItem - can not save last page, pageNo = " + std::to_string(lastNo));
            }
        }
        DIRPageMap.Append(newPage);
        ++h.DIRPageCount;
    }
    ++h.DIRElementsCount;
    FDIR.AppendItem(item);
    FOpenedFiles.Append(0);
    const int32_t itemNo = FDIR.ItemCount - 1;
    // Elements 0, 8, 16 and so on at 8 a page open a page, whose header is then made anew. This
    // holds for element 0 on MakeFirstPage's page too: it is still the end of the chain, so a link
    // of -1 is right.
    const bool firstOfPage = itemNo % FDIRElementsPerPage == 0;
    WriteDirPage(itemNo / FDIRElementsPerPage, firstOfPage, "TDIRManager.AddItem - can not load  page, pageNo = ",
                 "TDIRManager.AddItem - can not save page, pageNo = ");
    PFMHandle->SaveSFHeader();
    if (ItemNo != nullptr) {
        *ItemNo = itemNo;
    }
    return true;
}

// Copied once, straight from the table: a create reads a file's element a few times over, 512 bytes each.
void TDIRManager::ReadItem(int32_t ItemNo, TDirectoryElement &item) const { item = FDIR.CheckedItem(ItemNo); }

// The way to change an element: it keeps the table, the open counts, FReuseFrom and the page in
// step.
void TDIRManager::WriteItem(int32_t ItemNo, const TDirectoryElement &item)
{
    FDIR.UpdateItem(item, ItemNo);
    if (item.IsDeleted != 0) {
        FOpenedFiles[ItemNo] = 0;
        // With FReuseFrom at 40, deleting element 12 lowers it to 12, while deleting 50 leaves it
        // at 40. Without this AddItem would pass over the freed slot.
        FReuseFrom = std::min(FReuseFrom, ItemNo);
    }
    WriteDirPage(ItemNo / FDIRElementsPerPage, false, "TDIRManager.WriteItem - can not load  page, pageNo = ",
                 "TDIRManager.WriteItem - can not save page, pageNo = ");
}

void TDIRManager::WriteItems(int32_t First, const TDirectoryElement &first, int32_t Second,
                             const TDirectoryElement &second)
{
    // Both elements are in the table before a page is written, so a page they share carries both
    // changes in its one write.
    FDIR.UpdateItem(first, First);
    FDIR.UpdateItem(second, Second);
    for (const auto &[itemNo, item] : {std::pair{First, first}, std::pair{Second, second}}) {
        if (item.IsDeleted != 0) {
            FOpenedFiles[itemNo] = 0;
            FReuseFrom = std::min(FReuseFrom, itemNo);
        }
    }
    const int32_t firstPage = First / FDIRElementsPerPage;
    const int32_t secondPage = Second / FDIRElementsPerPage;
    WriteDirPage(firstPage, false, "TDIRManager.WriteItem - can not load  page, pageNo = ",
                 "TDIRManager.WriteItem - can not save page, pageNo = ");
    if (secondPage != firstPage) {
        WriteDirPage(secondPage, false, "TDIRManager.WriteItem - can not load  page, pageNo = ",
                     "TDIRManager.WriteItem - can not save page, pageNo = ");
    }
}

// While tracing, the whole table is written to the trace at each lookup, which is slow for a large
// archive.
int32_t TDIRManager::FindByName(std::u16string_view FileName) const
{
    const bool tracing = ArcTracing();
    if (tracing) {
        ArcTrace("TDIRManager.FindByName FileName=[" + Utf16ToUtf8(FileName) + "]");
        ArcTrace("---- ARC DIR ITEMS START ----");
        ArcTrace("Count=" + std::to_string(FDIR.ItemCount));
        for (int32_t i = 0; i < FDIR.ItemCount; ++i) {
            const TDirectoryElement &e = FDIR.Item(i);
            ArcTrace("Item=" + std::to_string(i) + " ParentID=" + std::to_string(e.ParentID) +
                     " IsFolder=" + std::to_string(e.IsFolder) + " IsDeleted=" + std::to_string(e.IsDeleted) +
                     " Name=" + StoredName(e));
        }
        ArcTrace("---- ARC DIR ITEMS END ----");
    }
    const int32_t result = FDIR.FindFileByName(FileName, CurrentDir);
    if (tracing) {
        ArcTrace("TDIRManager.FindByName Result=" + std::to_string(result));
    }
    return result;
}

// Splits a path into the number of the folder it lies in and the last name. False when that folder
// is missing or is a file; folder and name are set even then, so they count only after true.
bool TDIRManager::SplitFolderAndName(std::u16string_view FileName, int32_t &folder, std::u16string &name) const
{
    std::u16string folderPart;
    if (ExtractPathAndPattern(FileName, folderPart, name)) {
        folder = FDIR.FindFileByName(folderPart, CurrentDir);
    } else {
        folder = CurrentDir;
        name = std::u16string(FileName);
        // "name\" names the element name, as it does after a folder part.
        if (!name.empty() && IsPathSeparator(name.back())) {
            name.pop_back();
        }
    }
    // Entries live in folders: a file's name used as a folder part leads nowhere.
    return folder == kDirRoot || (folder >= 0 && FDIR.Item(folder).IsFolder != 0);
}

// Climbs the ParentID links until Ancestor turns up or the walk leaves the table at the root. With
// folder 7 inside 3 and 3 in the root, IsWithin(7, 3) compares 7, then 3, and is true; IsWithin(3,
// 7) compares 3, reaches the root and is false.
bool TDIRManager::IsWithin(int32_t Folder, int32_t Ancestor) const
{
    // At most one step per element: a damaged parent chain that loops ends the walk.
    for (int32_t steps = 0; Folder >= 0 && Folder < FDIR.ItemCount && steps <= FDIR.ItemCount; ++steps) {
        if (Folder == Ancestor) {
            return true;
        }
        Folder = FDIR.Item(Folder).ParentID;
    }
    return false;
}

// Drops the last name until a lookup succeeds: for "a\\b\\c" with just "a" there, it tries the
// path itself, then "a\\b", then "a".
int32_t TDIRManager::NearestExistingFolder(std::u16string FolderPath) const
{
    for (;;) {
        const int32_t found = FDIR.FindFileByName(FolderPath, CurrentDir);
        if (found >= kDirRoot) {
            return found;
        }
        std::u16string parent;
        std::u16string name;
        if (!ExtractPathAndPattern(FolderPath, parent, name)) {
            return CurrentDir;
        }
        FolderPath = parent;
    }
}

// Adds an empty file to a folder that must exist already. Gives its number, or -1 for a refused
// path or a full disk; here -1 means failure, not the root.
int32_t TDIRManager::FileCreate(std::u16string_view FileName, const std::u16string &Password,
                                const std::u16string &Question, const std::u16string &Answer)
{
    if (FileName.empty() || IsRootName(FileName) || !IsStorablePath(FileName)) {
        return -1;
    }
    TDirectoryElement e;
    InitDirectoryElement(e);
    int32_t folder = 0;
    std::u16string name;
    if (!SplitFolderAndName(FileName, folder, name)) {
        return -1;
    }
    SetFileName(name, e);
    e.ParentID = folder;
    if (!Password.empty()) {
        e.EncMethod = 1;
        CreatePasswordHeader(e.PasswordHeader, Password, Question, Answer);
    }
    e.FirstMapPageNo = -1;
    e.FileSize = 0;
    e.CreationTime = CurrentArchiveTime();
    e.LastModifiedTime = e.CreationTime;
    e.LastAccessTime = e.CreationTime;
    e.Attributes = 0;
    e.IsFolder = 0;
    int32_t itemNo = -1;
    const bool added = AddItem(e, &itemNo);
    WipeBytes(&e.PasswordHeader, sizeof e.PasswordHeader);
    return added ? itemNo : -1;
}

int32_t TDIRManager::FileOpen(std::u16string_view FileName, const std::u16string &Password, std::string &Key)
{
    return OpenItem(FindByName(FileName), Password, Key);
}

// Refuses folders and numbers outside the table with -1. Otherwise raises the open count, takes
// the key from the password header and stores the access time unless the archive is read-only.
int32_t TDIRManager::OpenItem(int32_t itemNo, const std::u16string &Password, std::string &Key)
{
    if (itemNo < 0 || itemNo >= FDIR.ItemCount) {
        return -1;
    }
    TDirectoryElement e = FDIR.Item(itemNo);
    if (e.IsFolder != 0) {
        return -1;
    }
    ++FOpenedFiles[itemNo];
    // Clearing a string just sets its length to 0 and leaves the old key's bytes in the buffer, so
    // they are wiped first.
    WipeString(Key);
    Key.clear();
    if (e.EncMethod != 0) {
        std::string password8 = Utf16ToUtf8(Password);
        CheckPassword(e.PasswordHeader, password8, Key);
        WipeString(password8);
    }
    if (!PFMHandle->ReadOnly()) {
        // A file opened again within the time's two seconds (as one just made is) keeps its element as is.
        const uint64_t now = CurrentArchiveTime();
        if (now != e.LastAccessTime) {
            e.LastAccessTime = now;
            WriteItem(itemNo, e);
        }
    }
    return itemNo;
}

// A number outside the table or a file not open is ignored, so a surplus close does not take the
// count below 0.
void TDIRManager::FileClose(int32_t ItemNo)
{
    if (ItemNo >= 0 && ItemNo < FOpenedFiles.ItemCount && FOpenedFiles[ItemNo] > 0) {
        --FOpenedFiles[ItemNo];
    }
}

int32_t TDIRManager::GetOpenFiles(int32_t ItemNo) const
{
    if (ItemNo < 0 || ItemNo >= FOpenedFiles.ItemCount) {
        return -1;
    }
    return FOpenedFiles[ItemNo];
}

// Renames or moves by changing the name and ParentID of one element. Its number stays, so the
// entries of a moved folder, which name their parent by number, follow without being written.
bool TDIRManager::RenameFile(std::u16string_view OldName, std::u16string_view NewName)
{
    if (!IsStorablePath(NewName)) {
        return false;
    }
    // A name in use is refused unless just its ASCII case changes: "Readme.txt" to "README.TXT"
    // finds the file itself and goes on.
    if (FindByName(NewName) >= 0 && LowerAscii(NewName) != LowerAscii(OldName)) {
        return false;
    }
    const int32_t itemNo = FindByName(OldName);
    // The root is refused as well, being -1. An open file stays as it is; folders have no open
    // count, as OpenItem refuses them before counting.
    if (itemNo < 0 || FOpenedFiles[itemNo] >= 1) {
        return false;
    }
    // A folder moved below itself would leave its whole subtree unreachable from the root.
    const bool movingFolder = FDIR.Item(itemNo).IsFolder != 0;
    std::u16string folderPart;
    std::u16string name;
    int32_t folder = CurrentDir;
    if (ExtractPathAndPattern(NewName, folderPart, name)) {
        folder = FDIR.FindFileByName(folderPart, CurrentDir);
        if (folder < -1) {
            // Refused before a missing folder is made inside the very folder being moved.
            if (movingFolder && IsWithin(NearestExistingFolder(folderPart), itemNo)) {
                return false;
            }
            // Its result is not used: the lookup that follows decides. The element is copied
            // further down, after the table may have gained folders here.
            ForceDirectories(folderPart);
            folder = FDIR.FindFileByName(folderPart, CurrentDir);
            if (folder < -1) {
                return false;
            }
        }
    } else {
        name = std::u16string(NewName);
    }
    if (folder >= 0 && FDIR.Item(folder).IsFolder == 0) {
        return false;
    }
    // Catches a target folder that existed already: moving folder 3 into folder 7, whose parent is
    // 3, stops here.
    if (movingFolder && IsWithin(folder, itemNo)) {
        return false;
    }
    // One write of the element's page moves it: written as deleted first and then anew, as two writes,
    // it would be lost to a process that dies between them.
    TDirectoryElement e = FDIR.Item(itemNo);
    e.ParentID = folder;
    SetFileName(name, e);
    e.LastModifiedTime = CurrentArchiveTime();
    e.LastAccessTime = e.LastModifiedTime;
    WriteItem(itemNo, e);
    return true;
}

// A path that starts with a separator is searched from the root, others from the current folder.
int32_t TDIRManager::FindFirst(std::u16string_view Path, uint32_t Attr, TSearchRec &F)
{
    const int32_t start = !Path.empty() && IsPathSeparator(Path.front()) ? kDirRoot : CurrentDir;
    return FDIR.FindFirst(Path, Attr, start, F);
}

bool TDIRManager::SetCurrentDir(std::u16string_view Dir)
{
    const int32_t itemNo = FDIR.FindFileByName(Dir, CurrentDir);
    if (itemNo < -1) {
        return false;
    }
    // The number serves lookups, the path serves GetCurrentDir; both must change together.
    CurrentDir = itemNo;
    CurrentPath = FDIR.GetFullFilePath(itemNo);
    return true;
}

// Looked up as every path is, by its name: "*" and "?" are a name's own characters here, and a name
// past the stored length is cut as it was when the folder was made. Patterns are the search's alone.
bool TDIRManager::DirectoryExists(std::u16string_view Name)
{
    if (IsRootName(Name) || Name == u".") {
        return true;
    }
    const int32_t itemNo = FDIR.FindFileByName(Name, CurrentDir);
    return itemNo == kDirRoot || (itemNo >= 0 && FDIR.Item(itemNo).IsFolder != 0);
}

// Makes the last folder of the path; those above it must exist, or SplitFolderAndName refuses.
// ForceDirectories makes missing parents too.
bool TDIRManager::CreateDir(std::u16string_view Dir)
{
    // A folder beside a file of the same name would be a second element answering to one name.
    if (Dir.empty() || IsRootName(Dir) || !IsStorablePath(Dir) || DirectoryExists(Dir) ||
        FDIR.FindFileByName(Dir, CurrentDir) >= 0) {
        return false;
    }
    int32_t folder = 0;
    std::u16string name;
    if (!SplitFolderAndName(Dir, folder, name)) {
        return false;
    }
    TDirectoryElement e;
    InitDirectoryElement(e);
    SetFileName(name, e);
    e.ParentID = folder;
    e.FirstMapPageNo = -1;
    e.CreationTime = CurrentArchiveTime();
    e.LastModifiedTime = e.CreationTime;
    e.LastAccessTime = e.CreationTime;
    e.Attributes = faDirectory;
    e.IsFolder = 1;
    return AddItem(e);
}

// Works from the top down by calling itself for the folder part: for "a\\b\\c" it makes sure of
// "a", then "a\\b", then the whole. If the last folder cannot be made it returns false, but a
// parent that cannot be made, say because a file has its name, throws.
bool TDIRManager::ForceDirectories(std::u16string_view Dir)
{
    // Checked whole before any folder of it is made, so that a refused path leaves nothing behind.
    if (!IsStorablePath(Dir)) {
        return false;
    }
    std::u16string folderPart;
    std::u16string name;
    if (ExtractPathAndPattern(Dir, folderPart, name)) {
        if (!DirectoryExists(folderPart) && !ForceDirectories(folderPart)) {
            throw Exception("TDIRManager.ForceDirectories - ForceDirectories error!");
        }
        std::u16string full = folderPart;
        if (full.empty() || !IsPathSeparator(full.back())) {
            full += u"\\";
        }
        full += name;
        return DirectoryExists(full) || CreateDir(full);
    }
    return DirectoryExists(Dir) || CreateDir(Dir);
}

// Removes an empty folder: a search for "*.*" inside it must find nothing.
bool TDIRManager::RemoveDir(std::u16string_view Dir)
{
    const int32_t itemNo = FDIR.FindFileByName(Dir, CurrentDir);
    if (itemNo < -1) {
        return false;
    }
    std::u16string pattern(Dir);
    pattern += !Dir.empty() && IsPathSeparator(Dir.back()) ? u"*.*" : u"\\*.*";
    TSearchRec F;
    const int32_t start = IsPathSeparator(Dir.front()) ? kDirRoot : CurrentDir;
    const int32_t found = FDIR.FindFirst(pattern, faAnyFile, start, F);
    // Closed before the result is judged, so the search ends on both ways out.
    FDIR.FindClose(F);
    if (found == 0) {
        return false;
    }
    TDirectoryElement e = FDIR.ReadItem(itemNo);
    if (e.IsFolder == 0) {
        return false;
    }
    // The element stays in the table, marked; WriteItem lowers FReuseFrom to it if need be, and a
    // later AddItem can take the slot.
    e.IsDeleted = 1;
    e.LastModifiedTime = CurrentArchiveTime();
    e.LastAccessTime = e.LastModifiedTime;
    WriteItem(itemNo, e);
    return true;
}
