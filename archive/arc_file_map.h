#pragma once

#include "archive/arc_dir_array.h"
#include "archive/arc_engine_arrays.h"
#include "archive/arc_free_space.h"
#include "archive/arc_page_file.h"

#include <cstdint>
#include <map>
#include <memory>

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
    bool AppendPages(TDirectoryElement &FileRec, int32_t PageCount, bool bWriteAppendedPages);
    void DeletePagesFromEOF(TDirectoryElement &FileRec, int32_t PageCount);
    void SaveMapPages(int32_t start, int32_t count, const TIntegerArray &UFMap, const TIntegerArray &UFPMMap);

    int32_t LastError() const { return FLastError; }
    int32_t PagesPerMapPage() const { return FPagesPerMapPage; }

private:
    void ClearCaches();
    void Forget(int32_t FirstMapPageNo);

    TPageFileManager *PFMHandle;
    int32_t FLastError = 0;
    TFreeSpaceManager *FSMHandle;
    TSortedPtrArray<TIntegerArray> UFPMMaps;
    TSortedPtrArray<TIntegerArray> UFMaps;
    int32_t FPagesPerMapPage;
    TIntegerArray TempPages;
};
