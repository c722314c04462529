#pragma once

#include "archive/pages/engine_arrays.h"
#include "archive/pages/page_file_manager.h"

#include <cstdint>
#include <tuple>
#include <vector>

// Which pages of the archive are free, kept in three bitmaps stored in pages of the archive: PFS (one
// bit per page, 1 = free), GAM (one bit per extent, 1 = wholly free) and SGAM (one bit per extent, 1 =
// mixed: partly used, open to single-page allocation). Hands pages out near a wished start page, page
// by page or in whole extents, grows the archive when it is full, and shortens the host file when its
// tail becomes free. One thread at a time.
class TFreeSpaceManager
{
public:
    explicit TFreeSpaceManager(TPageFileManager *PageFileManager);
    virtual ~TFreeSpaceManager() = default;

    // Fills pages with PageCount pages that were free and are now in use; false when the archive could
    // not grow, with the maps, in memory and on disk, as they were.
    bool GetPages(int32_t PageCount, int32_t StartPageNo, bool bUniform, TIntegerArray &pages);
    // Sorts pages (descending) and sets them free.
    void FreePages(TIntegerArray &pages);
    // Data bytes of the wholly free extents.
    int64_t GetFreePageCount() const;

    // The highest page below the header's page count that the maps hold in use; 0 when none is. Pages
    // past the page count are free whatever their bits say (see AddExtents).
    int32_t LastPageInUse() const;
    // The highest page the maps themselves take, where the header places them: known before the maps are
    // read, which a host file that does not reach it cannot give.
    static int64_t LastMapPage(const TSingleFileHeader &Header);

    int32_t ExtentCount() const { return FExtentCount; }
    bool IsPageFree(int32_t PageNo) const;
    bool IsExtentFree(int32_t Extent) const { return Bit(GAM, Extent); }
    bool IsExtentMixed(int32_t Extent) const { return Bit(SGAM, Extent); }
    const TIntegerArray &PFSPages() const { return PFSPageMap; }
    const TIntegerArray &GAMPages() const { return GAMPageMap; }

private:
    struct Undo;
    // How many bytes of a map page carry bits and how many extents one covers (PFS, then GAM and SGAM).
    struct MapSizes {
        int32_t PFSPageSize;
        int32_t PFSExtentsPerPage;
        int32_t GAMPageSize;
        int32_t GAMExtentsPerPage;
    };
    static MapSizes SizesOf(const TSingleFileHeader &Header);
    void LoadPFS();
    void LoadGAM();
    void SavePFS(const TIntegerArray &pages);
    void SaveGAM(const TIntegerArray &pages);
    int32_t GetPFSPageNo(int32_t extent) const { return extent / FPFSExtentsPerPage; }
    int32_t GetGAMPageNo(int32_t extent) const { return extent / FGAMExtentsPerPage; }
    void TakeFromExtent(int32_t k, int32_t PageCount, bool bUniform, TIntegerArray &pages, TIntegerArray &pfsChanged,
                        TIntegerArray &gamChanged);
    void SetExtentState(int32_t k, bool free, bool mixed);
    int32_t AddExtents(int32_t missing, bool bUniform, TIntegerArray &pfsChanged, TIntegerArray &gamChanged);

    static bool Bit(const std::vector<uint8_t> &map, int64_t n)
    {
        const auto byte = static_cast<size_t>(n / 8);
        return byte < map.size() && (map[byte] >> (n % 8) & 1) != 0;
    }
    // Records the byte's old value in FUndo (when a request is under way) before it changes.
    void SetBit(std::vector<uint8_t> &map, int64_t n, bool value);
    int32_t H() const { return PFMHandle->Header().HDRPageCount; }

    TPageFileManager *PFMHandle;
    TFFPage FSavePage; // SavePFS' and SaveGAM's page, kept for the next (a create saves them for every file)
    std::vector<uint8_t> PFS;
    std::vector<uint8_t> GAM;
    std::vector<uint8_t> SGAM;
    TIntegerArray PFSPageMap;
    TIntegerArray GAMPageMap;
    int32_t FPageSize = 0;
    int32_t FGAMPageSize = 0;
    int32_t FGAMExtentsPerPage = 0;
    int32_t FPFSExtentsPerPage = 0;
    int32_t FPFSPageSize = 0;
    int32_t FExtentPageCount = 0;
    int32_t FFreeExtentCount = 0;
    int32_t FMixedExtentCount = 0;
    int32_t FExtentCount = 0;
    // No extent before this one is free or mixed: a request looks for room from here on, so that filling
    // an archive with n files costs n, not n squared. Moved back by every extent that becomes free or mixed.
    int32_t FSearchFrom = 0;
    int32_t FPageCount = 0;
    Undo *FUndo = nullptr;
    // GetPages' marks of the map pages it changes and its record of the bytes it changes, kept with their
    // room for the next request: a create asks for pages twice for every file.
    TIntegerArray FPFSChanged{0, 10, 1000};
    TIntegerArray FGAMChanged{0, 10, 1000};
    std::vector<std::tuple<std::vector<uint8_t> *, size_t, uint8_t>> FUndoBytes;
};
