#pragma once

#include "archive/pages/arc_result_codes.h"
#include "archive/pages/directory_element.h"
#include "archive/pages/engine_arrays.h"
#include "archive/pages/free_space_manager.h"
#include "archive/pages/page_file_manager.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

// The page maps of stored files: for every file, the list of its data pages, kept in a chain of map
// pages from its directory element's FirstMapPageNo. Reads maps into a small cache, hands out the pages
// that hold a byte range, and grows and shrinks files by whole pages. It never touches a file's bytes or
// its FileSize; callers store the element afterwards (FirstMapPageNo may change). One thread at a time.
class TUserFilePageMapManager
{
public:
    TUserFilePageMapManager(TPageFileManager *PFMHandle1, TFreeSpaceManager *FSMHandle1);
    virtual ~TUserFilePageMapManager();
    TUserFilePageMapManager(const TUserFilePageMapManager &) = delete;
    TUserFilePageMapManager &operator=(const TUserFilePageMapManager &) = delete;

    int32_t GetCoverPageCount(int64_t Size) const;
    // Both lists belong to the cache and stay valid until the next call of this class.
    void GetMaps(const TDirectoryElement &FileRec, TIntegerArray *&UFPMMap, TIntegerArray *&UFMap);
    bool GetPages(TDirectoryElement &FileRec, int64_t Offset, int64_t Size, bool IsAllocateAllowed,
                  TIntegerArray &pages);
    bool SetSize(TDirectoryElement &FileRec, int64_t NewSize, bool bWriteAppendedPages);
    // False with the file's map as it was when the pages cannot be had (FLastError kArcDiskFull).
    bool AppendPages(TDirectoryElement &FileRec, int32_t PageCount, bool bWriteAppendedPages);
    // Takes the last PageCount data pages (and the map pages they no longer need) off the file's map in
    // memory and in FileRec; they are given back, and the map's new end written, only by ReleasePending,
    // which the caller calls once the element that no longer names them is stored. Until then a file cut
    // short by a process that dies still reads as it was.
    void DeletePagesFromEOF(TDirectoryElement &FileRec, int32_t PageCount);
    void ReleasePending();
    // Forgets what DeletePagesFromEOF put aside of a whole file, when the element that was to stop naming
    // them could not be stored: they stay the file's.
    void DropPending();
    // Raises when a map page cannot be written.
    void SaveMapPages(int32_t start, int32_t count, const TIntegerArray &UFMap, const TIntegerArray &UFPMMap);

    int32_t LastError() const { return FLastError; }
    int32_t PagesPerMapPage() const { return FPagesPerMapPage; }

private:
    // Drops the cached maps, but those of the file whose first map page is Keep.
    void ClearCaches(int32_t Keep = -1);
    void Forget(int32_t FirstMapPageNo);

    TPageFileManager *PFMHandle;
    int32_t FLastError = kArcOk;
    TFreeSpaceManager *FSMHandle;
    TSortedPtrArray<TIntegerArray> UFPMMaps;
    TSortedPtrArray<TIntegerArray> UFMaps;
    int32_t FPagesPerMapPage;
    TIntegerArray TempPages;
    TFFPage FMapPage;             // SaveMapPages' page, kept for the next (a create saves a map for every file)
    TIntegerArray FPendingPages;  // to be given back by ReleasePending
    int32_t FPendingMapPage = -1; // a map page that is to end its chain, or -1
    std::vector<int32_t> FPendingMapEntries; // its entries
};
