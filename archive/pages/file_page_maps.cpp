/*
 * Keeps two lists for a stored file: its map pages, chained by NextPageNo, and the data pages that
 * their 4-byte entries name. GetMaps loads both into caches keyed by the first map page; GetPages
 * turns a byte range into data pages, growing the file through SetSize and AppendPages where
 * allowed. Shrinking takes two steps: DeletePagesFromEOF cuts the lists and queues the pages, then
 * ReleasePending writes the cut map and frees them, or DropPending forgets the queue. FileSize is
 * read here but never changed: the caller sets it.
 */
#include "archive/pages/file_page_maps.h"

#include "archive/pages/engine_trace.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {
constexpr int32_t kCacheLimit = 100;

// Rounds up for a not negative: 1025 entries at 1024 to a map page need (1025 + 1023) / 1024 = 2
// pages, and 0 entries need none.
int32_t CeilDiv(int64_t a, int64_t b) { return static_cast<int32_t>((a + b - 1) / b); }
} // namespace

// A map entry takes 4 bytes, so 4096 data bytes to a page would give 1024 entries. The page file
// must know its page size before this is made.
TUserFilePageMapManager::TUserFilePageMapManager(TPageFileManager *PFMHandle1, TFreeSpaceManager *FSMHandle1)
    : PFMHandle(PFMHandle1), FSMHandle(FSMHandle1), UFPMMaps(0, 10, 100), UFMaps(0, 10, 100),
      FPagesPerMapPage(PFMHandle1->PageDataSize() / 4), TempPages(0, 10, 1000), FPendingPages(0, 10, 1000)
{}

TUserFilePageMapManager::~TUserFilePageMapManager() { ClearCaches(); }

void TUserFilePageMapManager::ClearCaches(int32_t Keep)
{
    TIntegerArray *keptMap = nullptr;
    TIntegerArray *keptData = nullptr;
    // The lists to keep are taken out of the caches before everything left in them is deleted, and
    // put back at the end, so pointers to them stay valid. A Keep of -1 stands for no file.
    if (const int32_t p = UFPMMaps.FindPosition(Keep); Keep != -1 && p >= 0) {
        keptMap = UFPMMaps.ValueItems[static_cast<size_t>(p)];
        UFPMMaps.DeleteByPosition(p);
    }
    if (const int32_t p = UFMaps.FindPosition(Keep); Keep != -1 && p >= 0) {
        keptData = UFMaps.ValueItems[static_cast<size_t>(p)];
        UFMaps.DeleteByPosition(p);
    }
    for (int32_t i = 0; i < UFPMMaps.ItemCount; ++i) {
        delete UFPMMaps.ValueItems[static_cast<size_t>(i)];
    }
    UFPMMaps.SetSize(0);
    for (int32_t i = 0; i < UFMaps.ItemCount; ++i) {
        delete UFMaps.ValueItems[static_cast<size_t>(i)];
    }
    UFMaps.SetSize(0);
    if (keptMap != nullptr) {
        UFPMMaps.Insert(Keep, keptMap);
    }
    if (keptData != nullptr) {
        UFMaps.Insert(Keep, keptData);
    }
}

// Deletes both lists of one file. Pointers that GetMaps gave out for it dangle afterwards, so
// anything still needed from them must be copied first.
void TUserFilePageMapManager::Forget(int32_t FirstMapPageNo)
{
    if (const int32_t p = UFPMMaps.FindPosition(FirstMapPageNo); p >= 0) {
        delete UFPMMaps.ValueItems[static_cast<size_t>(p)];
        UFPMMaps.DeleteByPosition(p);
    }
    if (const int32_t p = UFMaps.FindPosition(FirstMapPageNo); p >= 0) {
        delete UFMaps.ValueItems[static_cast<size_t>(p)];
        UFMaps.DeleteByPosition(p);
    }
}

// Rounds up to whole pages: with 4000 data bytes to a page, 8001 bytes take 3. A count beyond
// INT32_MAX is cut to it, and a size of zero or less takes none.
int32_t TUserFilePageMapManager::GetCoverPageCount(int64_t Size) const
{
    const int64_t D = PFMHandle->PageDataSize();
    if (Size <= 0) {
        return 0;
    }
    return static_cast<int32_t>(std::min<int64_t>((Size + D - 1) / D, INT32_MAX));
}

// Gives the file's two lists from the caches, or reads the map chain when the map list is not
// there. The caches own the lists: the pointers hold until Forget or ClearCaches drops them, and a
// call for another file may do that once a cache has passed its limit. Damage in the chain raises.
void TUserFilePageMapManager::GetMaps(const TDirectoryElement &FileRec, TIntegerArray *&UFPMMap, TIntegerArray *&UFMap)
{
    const int32_t first = FileRec.FirstMapPageNo;
    if (first == -1) {
        throw Exception("TUserFilePageMapManager.GetMaps - Invalid parameter FileRec.FirstMapPageNo");
    }
    if (UFPMMaps.ItemCount > kCacheLimit || UFMaps.ItemCount > kCacheLimit) {
        // The file asked for keeps its maps: a growth under way has put pages in them that its element
        // does not count yet (its size is stored once the write is done), and maps read back by that size
        // would leave those pages out, taken and named by nothing, and take others in their place.
        ClearCaches(first);
    }
    UFPMMap = UFPMMaps.Find(first);
    UFMap = UFMaps.Find(first);
    if (UFPMMap == nullptr) {
        const int64_t D = PFMHandle->PageDataSize();
        // A size that no page count can cover is damage, like a broken chain.
        if (FileRec.FileSize < 0 || (FileRec.FileSize + D - 1) / D > INT32_MAX) {
            throw Exception("TUserFilePageMapManager.GetMaps - Invalid page No in map chain. FirstMapPageNo=" +
                            std::to_string(first) + " FileSize=" + std::to_string(FileRec.FileSize));
        }
        const int32_t n = GetCoverPageCount(FileRec.FileSize);
        const int32_t m = CeilDiv(n, FPagesPerMapPage);
        if (ArcTracing()) {
            ArcTrace("TUserFilePageMapManager.GetMaps START FirstMapPageNo=" + std::to_string(first) +
                     " FileSize=" + std::to_string(FileRec.FileSize) + " FilePageCount=" + std::to_string(n));
        }
        // Held by unique_ptr until both lists are complete, so a raise on the way frees them and
        // leaves no half-read map in the caches.
        auto mapPages = std::make_unique<TIntegerArray>(0, 10, 1000);
        auto dataPages = std::make_unique<TIntegerArray>(0, 64, 65536);
        // An element of size 0 can already have a map page. No entry is counted yet, so the page
        // is listed without being read.
        if (m == 0) {
            mapPages->Append(first);
        } else {
            TFFPage page;
            PFMHandle->AllocPageBuffer(page);
            int32_t current = first;
            int32_t taken = 0;
            for (int32_t i = 0; i < m; ++i) {
                if (current == -1) {
                    throw Exception(
                        "TUserFilePageMapManager.GetMaps - Invalid map page chain. MapPageNo=None before reading. "
                        "FirstMapPageNo=" +
                        std::to_string(first) + " i=" + std::to_string(i) + " MapEntryNo=" + std::to_string(taken) +
                        " MapEntryCount=" + std::to_string(n));
                }
                if (!PFMHandle->ReadPage(page, current, -1, {}, false) || !PageTypeFits(page.PageHeader, ptFileMap)) {
                    throw Exception("TUserFilePageMapManager.GetMaps - Error on reading map page. MapPageNo=" +
                                    std::to_string(current) + " i=" + std::to_string(i));
                }
                mapPages->Append(current);
                // Stops at the file's page count, since the rest of the last map page is zero
                // filling. An entry below 1 before that point is therefore damage.
                for (int32_t j = 0; j < FPagesPerMapPage && taken < n; ++j) {
                    int32_t value = 0;
                    std::memcpy(&value, page.pData + static_cast<size_t>(j) * 4, 4);
                    if (value < 1) {
                        throw Exception(
                            "TUserFilePageMapManager.GetMaps - Invalid file page No in map. FirstMapPageNo=" +
                            std::to_string(first) + " FileSize=" + std::to_string(FileRec.FileSize) +
                            " FilePageCount=" + std::to_string(n) + " MapEntryCount=" + std::to_string(n) +
                            " MapPageNo=" + std::to_string(current) + " i=" + std::to_string(i) +
                            " j=" + std::to_string(j) + " FilePageNo=" + std::to_string(taken) +
                            " MapEntryNo=" + std::to_string(taken) + " Value=" + std::to_string(value));
                    }
                    dataPages->Append(value);
                    ++taken;
                }
                current = page.PageHeader.NextPageNo;
                // Only a chain that ends too early is an error here; what the last needed page
                // links to is not looked at.
                if (taken < n && current == -1) {
                    throw Exception("TUserFilePageMapManager.GetMaps - Invalid page No in map chain. FirstMapPageNo=" +
                                    std::to_string(first) + " FileSize=" + std::to_string(FileRec.FileSize) +
                                    " FilePageCount=" + std::to_string(n) + " MapEntryCount=" + std::to_string(n) +
                                    " MapEntryNo=" + std::to_string(taken));
                }
            }
            if (n > 0 && dataPages->ItemCount != n) {
                throw Exception("TUserFilePageMapManager.GetMaps - UFMap.ItemCount <> FilePageCount. FirstMapPageNo=" +
                                std::to_string(first) + " FileSize=" + std::to_string(FileRec.FileSize) +
                                " FilePageCount=" + std::to_string(n) +
                                " UFMap.ItemCount=" + std::to_string(dataPages->ItemCount));
            }
        }
        // A data list cached without its map list is dropped, so that both lists come from the
        // same reading and the key is not entered twice.
        if (UFMap != nullptr) {
            Forget(first);
        }
        UFPMMap = mapPages.release();
        UFPMMaps.Insert(first, UFPMMap);
        UFMap = dataPages.release();
        UFMaps.Insert(first, UFMap);
    }
    if (UFMap == nullptr) {
        throw Exception("TUserFilePageMapManager.GetMaps - Cannot find user file page map");
    }
    if (UFPMMap->ItemCount == 0 || (*UFPMMap)[0] != first) {
        throw Exception("TUserFilePageMapManager.GetMaps - UFPMMap.Items[0] <> FirstMapPageNo");
    }
}

// Writes map pages start to start + count - 1, stopping at the end of the list. Each page's place
// in the list decides its entries: with 1024 to a page and 1500 data pages, page 1 gets entries
// 1024 to 1499, 476 in all, and zeros after them. UFMap must therefore be the whole list, counted
// from the first page of UFPMMap.
void TUserFilePageMapManager::SaveMapPages(int32_t start, int32_t count, const TIntegerArray &UFMap,
                                           const TIntegerArray &UFPMMap)
{
    TFFPage &page = FMapPage;
    PFMHandle->ReusePageBuffer(page);
    page.PageHeader.PageType = ptFileMap;
    const int32_t P = FPagesPerMapPage;
    for (int32_t i = start; i < start + count && i < UFPMMap.ItemCount; ++i) {
        page.PageHeader.NextPageNo = i + 1 < UFPMMap.ItemCount ? UFPMMap[i + 1] : -1;
        std::memset(page.pData, 0, page.Storage.size());
        const int64_t from = int64_t{i} * P;
        const int64_t entries = std::clamp<int64_t>(UFMap.ItemCount - from, 0, P);
        if (entries > 0) {
            std::memcpy(page.pData, UFMap.Data() + from, static_cast<size_t>(entries) * 4);
        }
        // A map that goes on as if this page had been written would name pages it never listed.
        if (!PFMHandle->WritePage(page, UFPMMap[i], -1, {})) {
            throw Exception("TUserFilePageMapManager.SaveMapPages - can not save page, pageNo = " +
                            std::to_string(UFPMMap[i]));
        }
    }
}

// Adds PageCount data pages, and the map pages needed to name them, to the lists and the file.
// False means that the free space gave no pages, with FLastError set and the lists as they were; a
// page that cannot be written raises instead. A file without a map gets its FirstMapPageNo here.
bool TUserFilePageMapManager::AppendPages(TDirectoryElement &FileRec, int32_t PageCount, bool bWriteAppendedPages)
{
    if (PageCount <= 0) {
        throw Exception("TUserFilePageMapManager.AppendPages - PageCount <= 0.");
    }
    FLastError = kArcOk;
    const int32_t P = FPagesPerMapPage;
    TIntegerArray *mapPages = nullptr;
    TIntegerArray *dataPages = nullptr;
    int32_t saveFrom = 0;
    const bool hadMap = FileRec.FirstMapPageNo != -1;
    int32_t oldMapCount = 0;
    if (!hadMap) {
        if (!FSMHandle->GetPages(CeilDiv(PageCount, P), 1, false, TempPages)) {
            FLastError = kArcDiskFull;
            return false;
        }
        FileRec.FirstMapPageNo = TempPages[0];
        // Lists of an earlier file may still be cached under this page number. Left there, they
        // would share the key with the new ones, and a search could find them instead.
        Forget(FileRec.FirstMapPageNo);
        mapPages = new TIntegerArray(0, 10, 1000);
        TempPages.CopyTo(*mapPages, 0, TempPages.ItemCount);
        UFPMMaps.Insert(FileRec.FirstMapPageNo, mapPages);
        dataPages = new TIntegerArray(0, 64, 65536);
        UFMaps.Insert(FileRec.FirstMapPageNo, dataPages);
        saveFrom = 0;
    } else {
        GetMaps(FileRec, mapPages, dataPages);
        oldMapCount = mapPages->ItemCount;
        // Map pages still missing: with 1024 entries to a page, 1000 data pages and 100 more need
        // 2, so one is added to the one there. Zero when the last page has room enough.
        const int32_t k = CeilDiv(int64_t{dataPages->ItemCount} + PageCount, P) - mapPages->ItemCount;
        // Saving starts at the last old map page: its free entries take the first new pages, and
        // its NextPageNo must lead to any new map page.
        saveFrom = mapPages->ItemCount - 1;
        if (k > 0) {
            if (!FSMHandle->GetPages(k, mapPages->Last() + 1, false, TempPages)) {
                FLastError = kArcDiskFull;
                return false;
            }
            for (int32_t i = 0; i < TempPages.ItemCount; ++i) {
                mapPages->Append(TempPages[i]);
            }
        }
    }
    const int32_t start = dataPages->ItemCount > 0 ? dataPages->Last() + 1 : 1;
    const bool uniform = int64_t{dataPages->ItemCount} + PageCount > PFMHandle->Header().ExtentPageCount;
    if (!FSMHandle->GetPages(PageCount, start, uniform, TempPages)) {
        // The map pages just taken go back, and the map is what it was: a later growth must not find
        // pages in its list that no map page names.
        TIntegerArray unused(0, 10, 100);
        // Copied out before the lists are cut or deleted below, since FreePages still needs the
        // numbers.
        for (int32_t i = oldMapCount; i < mapPages->ItemCount; ++i) {
            unused.Append((*mapPages)[i]);
        }
        if (hadMap) {
            mapPages->SetSize(oldMapCount);
        } else {
            Forget(FileRec.FirstMapPageNo);
            FileRec.FirstMapPageNo = -1;
        }
        FSMHandle->FreePages(unused);
        FLastError = kArcDiskFull;
        return false;
    }
    const int32_t firstNew = dataPages->ItemCount;
    for (int32_t i = 0; i < TempPages.ItemCount; ++i) {
        dataPages->Append(TempPages[i]);
    }
    // The new data pages carry a valid header before any map page names them.
    if (bWriteAppendedPages) {
        // Blank pages: only their header is given.
        TPageHeader header{};
        header.NextPageNo = -1;
        header.PageType = ptFileData;
        // Pages that lie behind each other go out together.
        const int32_t runLimit = PFMHandle->PagesPerRun();
        for (int32_t i = firstNew; i < dataPages->ItemCount;) {
            int32_t run = 1;
            // Pages 7, 8, 9 and 20 go out as a run of three and a run of one, if the limit allows
            // three.
            while (run < runLimit && i + run < dataPages->ItemCount && (*dataPages)[i + run] == (*dataPages)[i] + run) {
                ++run;
            }
            if (!PFMHandle->WritePageRun((*dataPages)[i], run, header, nullptr, {})) {
                throw Exception("TUserFilePageMapManager.AppendPages - can not save page, pageNo = " +
                                std::to_string((*dataPages)[i]));
            }
            i += run;
        }
    }
    SaveMapPages(saveFrom, mapPages->ItemCount - saveFrom, *dataPages, *mapPages);
    return true;
}

// Takes PageCount pages off the end of the cached lists, but writes and frees nothing yet. With
// 1024 entries to a map page, cutting 1000 of 2500 pages leaves 1500 and 2 map pages: the third
// map page and 1000 data pages are queued, and entries 1024 to 1499 are kept for rewriting the
// second. Asking for more pages than there are removes all of them.
void TUserFilePageMapManager::DeletePagesFromEOF(TDirectoryElement &FileRec, int32_t PageCount)
{
    if (FileRec.FirstMapPageNo == -1) {
        throw Exception("TUserFilePageMapManager.DeletePagesFromEOF - File map not exists.");
    }
    TIntegerArray *mapPages = nullptr;
    TIntegerArray *dataPages = nullptr;
    GetMaps(FileRec, mapPages, dataPages);
    const int32_t r = std::max(dataPages->ItemCount - PageCount, 0);
    const int32_t k = CeilDiv(r, FPagesPerMapPage);
    for (int32_t i = k; i < mapPages->ItemCount; ++i) {
        FPendingPages.Append((*mapPages)[i]);
    }
    for (int32_t i = r; i < dataPages->ItemCount; ++i) {
        FPendingPages.Append((*dataPages)[i]);
    }
    mapPages->SetSize(k);
    dataPages->SetSize(r);
    // Nothing is left to map, so the first map page is queued too and the element loses its map;
    // no map page has to be rewritten.
    if (k == 0) {
        Forget(FileRec.FirstMapPageNo);
        FileRec.FirstMapPageNo = -1;
        FPendingMapPage = -1;
    } else {
        FPendingMapPage = (*mapPages)[k - 1];
        const int32_t from = (k - 1) * FPagesPerMapPage;
        // A copy, because the cached list may be changed or deleted before ReleasePending runs.
        FPendingMapEntries.assign(dataPages->Data() + from, dataPages->Data() + r);
    }
}

void TUserFilePageMapManager::ReleasePending()
{
    // The shortened map page is written before the pages are freed. The other way round, the
    // stored map would still name pages that another file could already have taken.
    if (FPendingMapPage != -1) {
        TIntegerArray entries(0, 10, 1000);
        for (const int32_t page : FPendingMapEntries) {
            entries.Append(page);
        }
        TIntegerArray one(0, 1, 1);
        one.Append(FPendingMapPage);
        FPendingMapPage = -1;
        // As a list of one, the page takes its entries from index 0 and gets -1 as NextPageNo,
        // which ends the chain there.
        SaveMapPages(0, 1, entries, one);
    }
    if (FPendingPages.ItemCount > 0) {
        FSMHandle->FreePages(FPendingPages);
        FPendingPages.SetSize(0);
    }
}

// Forgets the queued work without writing or freeing any page. The cached lists that were cut stay
// cut.
void TUserFilePageMapManager::DropPending()
{
    FPendingMapPage = -1;
    FPendingMapEntries.clear();
    FPendingPages.SetSize(0);
}

// Fits the number of pages to NewSize, compared with the element's FileSize, which must still be
// the old size. False means a negative size or no room on the disk. Pages cut off wait for
// ReleasePending, while pages added are written at once.
bool TUserFilePageMapManager::SetSize(TDirectoryElement &FileRec, int64_t NewSize, bool bWriteAppendedPages)
{
    if (NewSize < 0) {
        return false;
    }
    if (FileRec.FirstMapPageNo == -1) {
        if (NewSize == 0) {
            return true;
        }
        return AppendPages(FileRec, GetCoverPageCount(NewSize), bWriteAppendedPages);
    }
    TIntegerArray *mapPages = nullptr;
    TIntegerArray *dataPages = nullptr;
    GetMaps(FileRec, mapPages, dataPages);
    const int32_t c = GetCoverPageCount(NewSize);
    if (NewSize == FileRec.FileSize) {
        return true;
    }
    if (NewSize < FileRec.FileSize) {
        // Pages go only when whole ones fall free: with 4000 data bytes to a page, going from 8000
        // to 7000 bytes still takes 2.
        if (dataPages->ItemCount > c) {
            DeletePagesFromEOF(FileRec, dataPages->ItemCount - c);
        }
        return true;
    }
    // The list can already be longer than FileSize tells, when an earlier growth has not been
    // stored in the element, so only the pages still lacking are added.
    if (dataPages->ItemCount < c) {
        return AppendPages(FileRec, c - dataPages->ItemCount, bWriteAppendedPages);
    }
    return true;
}

// Fills pages with the data pages that hold Size bytes from Offset on. With IsAllocateAllowed the
// file first grows to the end of the range; without it, the list may come out shorter than the
// range, or empty for a file with no map, and the result is still true. False comes only from a
// failed growth.
bool TUserFilePageMapManager::GetPages(TDirectoryElement &FileRec, int64_t Offset, int64_t Size, bool IsAllocateAllowed,
                                       TIntegerArray &pages)
{
    const int64_t e = Offset + Size;
    FLastError = kArcOk;
    if (FileRec.FirstMapPageNo == -1 && IsAllocateAllowed) {
        if (!SetSize(FileRec, e, true)) {
            return false;
        }
    }
    TIntegerArray *mapPages = nullptr;
    TIntegerArray *dataPages = nullptr;
    if (FileRec.FirstMapPageNo != -1) {
        GetMaps(FileRec, mapPages, dataPages);
        if (FileRec.FileSize < e && IsAllocateAllowed) {
            if (!SetSize(FileRec, e, true)) {
                return false;
            }
            GetMaps(FileRec, mapPages, dataPages);
        }
    }
    pages.Clear(); // its room kept: a caller that writes file after file passes the same list
    if (FileRec.FirstMapPageNo == -1 || Size <= 0) {
        return true;
    }
    const int64_t D = PFMHandle->PageDataSize();
    // Runs from the page of the first byte to the page of the last: with 4000 data bytes to a
    // page, 2 bytes at 3999 touch pages 0 and 1. The second test stops at the end of the file's
    // list.
    for (int64_t i = Offset / D; i <= (e - 1) / D && i < dataPages->ItemCount; ++i) {
        pages.Append((*dataPages)[static_cast<int32_t>(i)]);
    }
    return true;
}
