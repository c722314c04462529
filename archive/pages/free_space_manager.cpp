/*
 * Keeps track of which pages of the archive are in use, hands them out and takes them back. Three
 * bitmaps are held whole in memory and mirrored in map pages: PFS has a bit per page, set when the
 * page is free, while GAM and SGAM have a bit per extent, set when it is wholly free or is mixed.
 * The constructor loads them and counts the extents. GetPages takes pages from known extents, then
 * from those AddExtents appends, and writes the maps only once the file has the room. FreePages
 * sets the bits again and may shorten the file.
 */
#include "archive/pages/free_space_manager.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <tuple>

TFreeSpaceManager::TFreeSpaceManager(TPageFileManager *PageFileManager)
    : PFMHandle(PageFileManager), PFSPageMap(0, 10, 1000), GAMPageMap(0, 10, 1000)
{
    const TSingleFileHeader &h = PFMHandle->Header();
    FPageSize = PFMHandle->PageDataSize();
    FExtentPageCount = h.ExtentPageCount;
    const MapSizes sizes = SizesOf(h);
    FPFSPageSize = sizes.PFSPageSize;
    FPFSExtentsPerPage = sizes.PFSExtentsPerPage;
    FGAMPageSize = sizes.GAMPageSize;
    FGAMExtentsPerPage = sizes.GAMExtentsPerPage;
    // Only whole extents count: with 3 header pages and 8 pages to an extent, 1003 pages in all
    // give 125 extents, and 1006 pages still give 125.
    FExtentCount = (h.TOTALPageCount - h.HDRPageCount) / FExtentPageCount;
    FPageCount = h.TOTALPageCount - h.HDRPageCount;
    // The maps must cover every counted extent, because the searches run up to FExtentCount.
    if (int64_t{h.PFSPageCount} * FPFSExtentsPerPage < FExtentCount) {
        throw Exception("TFreeSpaceManager.Create - PFSPageCount * FPageSize < FExtentCount!");
    }
    if (int64_t{h.GAMPageCount} * FGAMExtentsPerPage < FExtentCount) {
        throw Exception("TFreeSpaceManager.Create - GAMPageCount * FPageSize < FExtentCount!");
    }
    LoadPFS();
    LoadGAM();
    // Both counts come from the bits here and are kept in step by SetExtentState and AddExtents
    // afterwards. Bits past FExtentCount are left out, since a new GAM page starts with all its
    // bits set.
    for (int32_t k = 0; k < FExtentCount; ++k) {
        FFreeExtentCount += Bit(GAM, k) ? 1 : 0;
        FMixedExtentCount += Bit(SGAM, k) ? 1 : 0;
    }
}

// With 4000 bytes of room after the page header and 8 pages to an extent, B is 32000 bits: a PFS
// page covers 32000 pages, or 4000 extents, and a GAM page covers 32000 extents.
TFreeSpaceManager::MapSizes TFreeSpaceManager::SizesOf(const TSingleFileHeader &Header)
{
    const int32_t E = Header.ExtentPageCount;
    const int32_t B = 8 * (Header.PageSize - kPageHeaderSize);
    MapSizes sizes{};
    sizes.PFSPageSize = (B - B % E) / 8;
    sizes.PFSExtentsPerPage = 8 * sizes.PFSPageSize / E;
    // Rounded down to a multiple of the extents of a PFS page, so that with the sizes above a new
    // GAM page falls due together with every eighth PFS page. AddExtents counts on this, as it
    // adds a PFS page whenever it adds a GAM page.
    sizes.GAMPageSize = (B - B % sizes.PFSExtentsPerPage) / 8;
    sizes.GAMExtentsPerPage = 8 * sizes.GAMPageSize;
    return sizes;
}

// Needs only the header, no loaded maps. With 3 header pages, 4000 extents of 8 pages to a PFS
// page, two PFS pages and one GAM page, the second PFS page is 3 + 4000 * 8 = 32003 and the SGAM
// page is 5, so the result is 32003.
int64_t TFreeSpaceManager::LastMapPage(const TSingleFileHeader &Header)
{
    const MapSizes sizes = SizesOf(Header);
    const int64_t E = Header.ExtentPageCount;
    int64_t last = 0;
    if (Header.PFSPageCount > 0) {
        last = Header.HDRPageCount + int64_t{Header.PFSPageCount - 1} * sizes.PFSExtentsPerPage * E;
    }
    if (Header.GAMPageCount > 0) {
        // the SGAM page right after the last GAM page
        last = std::max(last, Header.HDRPageCount + 2 + int64_t{Header.GAMPageCount - 1} * sizes.GAMExtentsPerPage * E);
    }
    return last;
}

// Walks down from the page count to the first page whose PFS bit is clear; 0 means that no page
// after the header is in use.
int32_t TFreeSpaceManager::LastPageInUse() const
{
    for (int32_t p = PFMHandle->Header().TOTALPageCount - 1; p >= H(); --p) {
        if (!Bit(PFS, int64_t{p} - H())) {
            return p;
        }
    }
    return 0;
}

// What a page request changes in memory, to be put back when the archive cannot grow to hold it: the
// first old value of every map byte it touched, and the sizes and counts it may raise.
struct TFreeSpaceManager::Undo {
    // Must be made before the request changes a map or a count. Until the destructor runs, SetBit
    // reports each byte it is about to change through FUndo.
    explicit Undo(TFreeSpaceManager &fsm)
        : Owner(fsm), PFSSize(fsm.PFS.size()), GAMSize(fsm.GAM.size()), SGAMSize(fsm.SGAM.size()),
          PFSPages(fsm.PFSPageMap.ItemCount), GAMPages(fsm.GAMPageMap.ItemCount),
          HeaderPFS(fsm.PFMHandle->Header().PFSPageCount), HeaderGAM(fsm.PFMHandle->Header().GAMPageCount),
          FreeExtents(fsm.FFreeExtentCount), MixedExtents(fsm.FMixedExtentCount), Extents(fsm.FExtentCount),
          Old(fsm.FUndoBytes)
    {
        Old.clear();
        Owner.FUndo = this;
    }
    ~Undo() { Owner.FUndo = nullptr; }
    Undo(const Undo &) = delete;
    Undo &operator=(const Undo &) = delete;

    // Bytes past the map's old end go with the resize in Restore.
    void Note(std::vector<uint8_t> &map, size_t byte)
    {
        size_t oldSize = SGAMSize;
        if (&map == &Owner.PFS) {
            oldSize = PFSSize;
        } else if (&map == &Owner.GAM) {
            oldSize = GAMSize;
        }
        if (byte < oldSize) {
            // The entry points to the vector itself, not to its bytes, so it stays good when
            // AddExtents resizes the map.
            Old.emplace_back(&map, byte, map[byte]);
        }
    }

    void Restore()
    {
        // Newest first, so that the oldest value wins: a byte that went from 0xFF to 0xFE to 0xFC
        // was noted as 0xFF, then 0xFE, and ends as 0xFF again.
        for (auto it = Old.rbegin(); it != Old.rend(); ++it) {
            (*std::get<0>(*it))[std::get<1>(*it)] = std::get<2>(*it);
        }
        Owner.PFS.resize(PFSSize);
        Owner.GAM.resize(GAMSize);
        Owner.SGAM.resize(SGAMSize);
        Owner.PFSPageMap.SetSize(PFSPages);
        Owner.GAMPageMap.SetSize(GAMPages);
        Owner.PFMHandle->Header().PFSPageCount = HeaderPFS;
        Owner.PFMHandle->Header().GAMPageCount = HeaderGAM;
        Owner.FFreeExtentCount = FreeExtents;
        Owner.FMixedExtentCount = MixedExtents;
        Owner.FExtentCount = Extents;
        // The bytes were put back without SetBit, so extents before the search mark may be
        // suitable again and the search has to start over.
        Owner.FSearchFrom = 0;
    }

    TFreeSpaceManager &Owner;
    size_t PFSSize;
    size_t GAMSize;
    size_t SGAMSize;
    int32_t PFSPages;
    int32_t GAMPages;
    // GetPages also compares these two with the header after a request that succeeded, to see
    // whether map pages were added.
    int32_t HeaderPFS;
    int32_t HeaderGAM;
    int32_t FreeExtents;
    int32_t MixedExtents;
    int32_t Extents;
    std::vector<std::tuple<std::vector<uint8_t> *, size_t, uint8_t>> &Old; // the owner's, kept for its room
};

void TFreeSpaceManager::SetBit(std::vector<uint8_t> &map, int64_t n, bool value)
{
    const auto byte = static_cast<size_t>(n / 8);
    // A bit past the end of the map is ignored; the map grows only in AddExtents.
    if (byte >= map.size()) {
        return;
    }
    if (FUndo != nullptr) {
        FUndo->Note(map, byte);
    }
    const auto mask = static_cast<uint8_t>(1u << (n % 8));
    map[byte] = static_cast<uint8_t>(value ? (map[byte] | mask) : (map[byte] & ~mask));
    // Keeps the rule that no extent before FSearchFrom has its GAM or SGAM bit set. PFS is left
    // out because its n counts pages, not extents.
    if (value && (&map == &GAM || &map == &SGAM) && n < FSearchFrom) {
        FSearchFrom = static_cast<int32_t>(n);
    }
}

bool TFreeSpaceManager::IsPageFree(int32_t PageNo) const { return Bit(PFS, int64_t{PageNo} - H()); }

void TFreeSpaceManager::LoadPFS()
{
    const int32_t count = PFMHandle->Header().PFSPageCount;
    TFFPage page;
    PFMHandle->AllocPageBuffer(page);
    PFSPageMap.SetSize(0);
    PFS.clear();
    for (int32_t i = 0; i < count; ++i) {
        // A PFS page is the first page of the stretch it describes. The used parts of these pages
        // are joined in order, so that bit n of PFS stands for page H() + n.
        const int64_t pageNo = H() + int64_t{i} * FPFSExtentsPerPage * FExtentPageCount;
        if (pageNo > INT32_MAX || !PFMHandle->ReadPage(page, static_cast<int32_t>(pageNo), FPFSPageSize, {}, false) ||
            !PageTypeFits(page.PageHeader, ptPFS)) {
            throw Exception("TFreeSpaceManager.LoadPFS - can not load page, pageNo = " + std::to_string(pageNo));
        }
        PFSPageMap.Append(static_cast<int32_t>(pageNo));
        PFS.insert(PFS.end(), page.pData, page.pData + FPFSPageSize);
    }
}

void TFreeSpaceManager::LoadGAM()
{
    const int32_t count = PFMHandle->Header().GAMPageCount;
    TFFPage page;
    PFMHandle->AllocPageBuffer(page);
    GAMPageMap.SetSize(0);
    GAM.clear();
    FSearchFrom = 0;
    SGAM.clear();
    for (int32_t g = 0; g < count; ++g) {
        const int64_t pageNo = H() + 1 + int64_t{g} * FGAMExtentsPerPage * FExtentPageCount;
        // INT32_MAX itself is refused too, because the SGAM page is read from pageNo + 1.
        if (pageNo >= INT32_MAX || !PFMHandle->ReadPage(page, static_cast<int32_t>(pageNo), FGAMPageSize, {}, false) ||
            !PageTypeFits(page.PageHeader, ptGAM)) {
            throw Exception("TFreeSpaceManager.LoadGAM - can not load page, pageNo = " + std::to_string(pageNo));
        }
        GAM.insert(GAM.end(), page.pData, page.pData + FGAMPageSize);
        if (!PFMHandle->ReadPage(page, static_cast<int32_t>(pageNo + 1), FGAMPageSize, {}, false) ||
            !PageTypeFits(page.PageHeader, ptSGAM)) {
            throw Exception("TFreeSpaceManager.LoadGAM - can not load SGAM page, pageNo = " + std::to_string(pageNo));
        }
        SGAM.insert(SGAM.end(), page.pData, page.pData + FGAMPageSize);
        // Only the GAM page's number is kept; its SGAM page is found as the next one.
        GAMPageMap.Append(static_cast<int32_t>(pageNo));
    }
}

// The list holds one flag per PFS page, in the order of PFSPageMap, and only pages flagged 1 are
// written.
void TFreeSpaceManager::SavePFS(const TIntegerArray &pages)
{
    if (pages.ItemCount != PFSPageMap.ItemCount) {
        throw Exception("TFreeSpaceManager.SavePFS - pages.ItemCount <> PFSPageMap.ItemCount!");
    }
    TFFPage &page = FSavePage;
    PFMHandle->ReusePageBuffer(page);
    page.PageHeader.PageType = ptPFS;
    for (int32_t i = 0; i < pages.ItemCount; ++i) {
        if (pages[i] != 1) {
            continue;
        }
        std::memcpy(page.pData, PFS.data() + static_cast<size_t>(i) * FPFSPageSize, static_cast<size_t>(FPFSPageSize));
        if (!PFMHandle->WritePage(page, PFSPageMap[i], FPFSPageSize, {})) {
            throw Exception("TFreeSpaceManager.SavePFS - can not save page, pageNo = " + std::to_string(PFSPageMap[i]));
        }
    }
}

// One flag stands for a GAM page and its SGAM page, so both are written even if only one of them
// changed.
void TFreeSpaceManager::SaveGAM(const TIntegerArray &pages)
{
    if (pages.ItemCount != GAMPageMap.ItemCount) {
        throw Exception("TFreeSpaceManager.SaveGAM - pages.ItemCount <> GAMPageMap.ItemCount!");
    }
    TFFPage &page = FSavePage;
    PFMHandle->ReusePageBuffer(page);
    for (int32_t g = 0; g < pages.ItemCount; ++g) {
        if (pages[g] != 1) {
            continue;
        }
        const size_t at = static_cast<size_t>(g) * FGAMPageSize;
        page.PageHeader.PageType = ptGAM;
        std::memcpy(page.pData, GAM.data() + at, static_cast<size_t>(FGAMPageSize));
        if (!PFMHandle->WritePage(page, GAMPageMap[g], FGAMPageSize, {})) {
            throw Exception("TFreeSpaceManager.SaveGAM - can not save page, pageNo = " + std::to_string(GAMPageMap[g]));
        }
        page.PageHeader.PageType = ptSGAM;
        std::memcpy(page.pData, SGAM.data() + at, static_cast<size_t>(FGAMPageSize));
        if (!PFMHandle->WritePage(page, GAMPageMap[g] + 1, FGAMPageSize, {})) {
            throw Exception("TFreeSpaceManager.SaveGAM - can not save SGAM page, pageNo = " +
                            std::to_string(GAMPageMap[g]));
        }
    }
}

// Free and not mixed is an untouched extent; neither is one that is full or given to a uniform
// request.
void TFreeSpaceManager::SetExtentState(int32_t k, bool free, bool mixed)
{
    // The counts are worked out from the old bits, so this has to come before the bits are set. A
    // free extent that becomes mixed takes 1 off the free count and adds 1 to the mixed count.
    if (k < FExtentCount) {
        FFreeExtentCount += (free ? 1 : 0) - (Bit(GAM, k) ? 1 : 0);
        FMixedExtentCount += (mixed ? 1 : 0) - (Bit(SGAM, k) ? 1 : 0);
    }
    SetBit(GAM, k, free);
    SetBit(SGAM, k, mixed);
}

// Adds the free pages of extent k to the list in rising order until it holds PageCount pages, and
// flags the map pages that now have to be saved.
void TFreeSpaceManager::TakeFromExtent(int32_t k, int32_t PageCount, bool bUniform, TIntegerArray &pages,
                                       TIntegerArray &pfsChanged, TIntegerArray &gamChanged)
{
    const int64_t first = int64_t{k} * FExtentPageCount;
    const int64_t last = first + FExtentPageCount - 1;
    for (int64_t n = first; n <= last && pages.ItemCount < PageCount; ++n) {
        if (!Bit(PFS, n)) {
            continue;
        }
        SetBit(PFS, n, false);
        pfsChanged[GetPFSPageNo(k)] = 1;
        pages.Append(static_cast<int32_t>(n + H()));
        // Taking the first page opens the extent: it is no longer free, and only a request that is
        // not uniform leaves its remaining pages to others.
        if (n == first) {
            SetExtentState(k, false, !bUniform);
            gamChanged[GetGAMPageNo(k)] = 1;
        }
        // Pages are taken from the lowest up, so once the last one goes no free page is left
        // before it, and the extent drops out of both maps.
        if (n == last) {
            SetExtentState(k, false, false);
            gamChanged[GetGAMPageNo(k)] = 1;
        }
    }
}

// Appends extents in memory until they offer at least the missing pages, and returns how many it
// added. With 8 pages to an extent and 10 pages missing, two plain extents are added, which gain
// 16.
int32_t TFreeSpaceManager::AddExtents(int32_t missing, bool bUniform, TIntegerArray &pfsChanged,
                                      TIntegerArray &gamChanged)
{
    TSingleFileHeader &h = PFMHandle->Header();
    const int32_t E = FExtentPageCount;
    int32_t added = 0;
    int64_t gained = 0;
    while (gained < missing) {
        const int64_t x = int64_t{FExtentCount} + added;
        // The map pages so far end exactly before extent x, so x has to carry the next one in its
        // own first pages.
        const bool newPFS = x == int64_t{FPFSExtentsPerPage} * h.PFSPageCount;
        const bool newGAM = x == int64_t{FGAMExtentsPerPage} * h.GAMPageCount;
        if (!newPFS && !newGAM) {
            // An extent past the page count is free, whatever its bits say: a run that died after
            // writing the maps but before the header may have left them set.
            for (int64_t n = x * E; n < (x + 1) * E; ++n) {
                SetBit(PFS, n, true);
            }
            SetBit(GAM, x, true);
            SetBit(SGAM, x, false);
            gained += E;
            // Counted by hand, because SetExtentState leaves out extents at or past FExtentCount,
            // which is raised only at the end.
            ++FFreeExtentCount;
            ++added;
            continue;
        }
        const int64_t firstLocal = x * E;
        const int64_t pfsPage = H() + int64_t{h.PFSPageCount} * FPFSExtentsPerPage * E;
        ++h.PFSPageCount;
        // The new part starts with every page free; the map pages' own bits are cleared below.
        PFS.resize(PFS.size() + static_cast<size_t>(FPFSPageSize), 0xFF);
        PFSPageMap.Append(static_cast<int32_t>(pfsPage));
        // The flag lists must grow with the page maps, or SavePFS and SaveGAM refuse them.
        pfsChanged.Append(1);
        SetBit(PFS, firstLocal, false);
        int32_t c = 1;
        if (newGAM) {
            const int64_t gamPage = H() + 1 + int64_t{h.GAMPageCount} * FGAMExtentsPerPage * E;
            ++h.GAMPageCount;
            GAM.resize(GAM.size() + static_cast<size_t>(FGAMPageSize), 0xFF);
            SGAM.resize(SGAM.size() + static_cast<size_t>(FGAMPageSize), 0x00);
            SetBit(PFS, firstLocal + 1, false);
            SetBit(PFS, firstLocal + 2, false);
            GAMPageMap.Append(static_cast<int32_t>(gamPage));
            gamChanged.Append(1);
            c = 3;
        }
        // The extents that the c new map pages fill, rounded up. With 8 pages to an extent, 3 map
        // pages need one extent and leave 5 pages; with 2 to an extent they need two and leave 1.
        const int32_t carriers = (c + E - 1) / E;
        for (int32_t i = 0; i < carriers; ++i) {
            const int64_t k = x + i;
            const bool lastCarrier = i == carriers - 1;
            const bool mixed = lastCarrier && c % E != 0;
            SetBit(GAM, k, false);
            SetBit(SGAM, k, mixed);
            if (mixed) {
                ++FMixedExtentCount;
                // A uniform request may not use the rest of a mixed extent, so it gains nothing
                // here and the loop goes on to a whole extent.
                if (!bUniform) {
                    gained += E - c % E;
                }
            }
            gamChanged[GetGAMPageNo(static_cast<int32_t>(k))] = 1;
        }
        added += carriers;
    }
    FExtentCount += added;
    return added;
}

// Fills the list with PageCount page numbers, near StartPageNo if possible. It returns false with
// an empty list and the maps as before when the file cannot grow.
bool TFreeSpaceManager::GetPages(int32_t PageCount, int32_t StartPageNo, bool bUniform, TIntegerArray &pages)
{
    pages.Clear();
    TSingleFileHeader &h = PFMHandle->Header();
    Undo undo(*this);
    TIntegerArray &pfsChanged = FPFSChanged;
    TIntegerArray &gamChanged = FGAMChanged;
    pfsChanged.Clear();
    pfsChanged.SetSize(h.PFSPageCount);
    gamChanged.Clear();
    gamChanged.SetSize(h.GAMPageCount);
    int32_t s = StartPageNo < H() ? 0 : (StartPageNo - H()) / FExtentPageCount;
    if (s < FExtentCount) {
        // The start extent is tried whatever its GAM and SGAM bits say. This is how a file gets at
        // the pages left in its own uniform extent, which the search below passes over.
        TakeFromExtent(s, PageCount, bUniform, pages, pfsChanged, gamChanged);
    } else {
        s = 0;
    }
    auto suitable = [this, bUniform](int32_t k) { return Bit(GAM, k) || (!bUniform && Bit(SGAM, k)); };
    int32_t j = s;
    // When the counts show nothing suitable, the walk over all extents is saved.
    if ((bUniform && FFreeExtentCount > 0) || (!bUniform && (FMixedExtentCount > 0 || FFreeExtentCount > 0))) {
        // Skips only extents with both bits clear, so the mark holds for uniform and other
        // requests alike.
        while (FSearchFrom < FExtentCount && !Bit(GAM, FSearchFrom) && !Bit(SGAM, FSearchFrom)) {
            ++FSearchFrom;
        }
        for (j = FSearchFrom; j < FExtentCount && pages.ItemCount < PageCount; ++j) {
            if (suitable(j)) {
                TakeFromExtent(j, PageCount, bUniform, pages, pfsChanged, gamChanged);
            }
        }
    }
    int64_t total = h.TOTALPageCount;
    // How far the file must reach: the pages handed out, and all of the extents a request adds. A tail
    // that a deletion cut off the file stays off it until a page there is handed out again.
    int64_t reach = 0;
    if (pages.ItemCount < PageCount) {
        const int32_t added = AddExtents(PageCount - pages.ItemCount, bUniform, pfsChanged, gamChanged);
        if (added == 0) {
            throw Exception("TFreeSpaceManager.GetPages - AddExtents does not append any extents.");
        }
        total += int64_t{FExtentPageCount} * added;
        reach = total;
        // No extent before FSearchFrom is suitable: a request that found no room goes on from there, not
        // from its wished start, or filling an archive would cost the square of its extents.
        for (j = std::max(j, FSearchFrom); j < FExtentCount && pages.ItemCount < PageCount; ++j) {
            if (suitable(j)) {
                TakeFromExtent(j, PageCount, bUniform, pages, pfsChanged, gamChanged);
            }
        }
        if (pages.ItemCount < PageCount) {
            throw Exception("TFreeSpaceManager.GetPages - AddExtents appends too small pages.");
        }
    }
    for (int32_t i = 0; i < pages.ItemCount; ++i) {
        total = std::max<int64_t>(total, int64_t{pages[i]} + 1);
        // If no extent was added, this ends at the highest page handed out: with 1000 pages in all
        // and 700 as the highest page taken, the file must reach 701 pages while total stays 1000.
        reach = std::max<int64_t>(reach, int64_t{pages[i]} + 1);
    }
    // The file first takes the room for every page handed out (also pages below the page count that a
    // freed tail gave back to the disk), so that a full disk refuses the request here, with nothing
    // written yet. Then the maps, and the header that counts their new pages last: an archive that
    // stops in between has pages marked in use that nothing refers to, never the other way round.
    if (total > INT32_MAX || !PFMHandle->ReservePages(static_cast<int32_t>(reach))) {
        undo.Restore();
        pages.SetSize(0);
        return false;
    }
    SaveGAM(gamChanged);
    SavePFS(pfsChanged);
    // A request met from known extents changes none of these counts and leaves the header
    // unwritten.
    if (total != h.TOTALPageCount || h.PFSPageCount != undo.HeaderPFS || h.GAMPageCount != undo.HeaderGAM) {
        h.TOTALPageCount = static_cast<int32_t>(total);
        PFMHandle->SaveSFHeader();
    }
    return true;
}

// Sorts the caller's list in place. Page numbers before H() or past the page count change no bit.
void TFreeSpaceManager::FreePages(TIntegerArray &pages)
{
    const TSingleFileHeader &h = PFMHandle->Header();
    // Has to be read before the bits are set, as it is what the new end of the file is measured
    // against.
    const int32_t last = LastPageInUse();
    int32_t top = last;
    pages.Sort(false);
    TIntegerArray pfsChanged(h.PFSPageCount, 10, 1000);
    TIntegerArray gamChanged(h.GAMPageCount, 10, 1000);
    std::set<int32_t> touched;
    for (int32_t i = 0; i < pages.ItemCount; ++i) {
        const int32_t p = pages[i];
        // Follows the freed pages down from the end, which works only from the highest number to
        // the lowest. With 100 as the last page in use, freeing 100, 99 and 97 lowers top to 98,
        // since 98 is still in use.
        if (p >= top) {
            top = p - 1;
        }
        if (p < h.TOTALPageCount && p >= H()) {
            const int64_t n = int64_t{p} - H();
            SetBit(PFS, n, true);
            const auto k = static_cast<int32_t>(n / FExtentPageCount);
            touched.insert(k);
            pfsChanged[GetPFSPageNo(k)] = 1;
        }
    }
    // Each extent is looked at once, after all bits are set, however many of its pages were freed.
    // One that is only partly free keeps its GAM and SGAM bits.
    for (const int32_t k : touched) {
        bool allFree = true;
        for (int64_t n = int64_t{k} * FExtentPageCount; n < int64_t{k + 1} * FExtentPageCount && allFree; ++n) {
            allFree = Bit(PFS, n);
        }
        if (allFree) {
            SetExtentState(k, true, false);
            gamChanged[GetGAMPageNo(k)] = 1;
        }
    }
    SaveGAM(gamChanged);
    SavePFS(pfsChanged);
    // Cut only after the maps are saved: a run that stops in between leaves a file that is too
    // long, not pages marked in use past its end. The page count stays, and GetPages makes the
    // file reach such pages again. A top of 98 keeps 99 pages.
    if (top < last) {
        PFMHandle->CutFile(int64_t{top + 1} * h.PageSize);
    }
}

// The result is in bytes, not pages, and covers wholly free extents only: 3 of them with 8 pages
// of 4000 bytes give 96000. Free pages in mixed extents are not included.
int64_t TFreeSpaceManager::GetFreePageCount() const { return int64_t{FFreeExtentCount} * FExtentPageCount * FPageSize; }
