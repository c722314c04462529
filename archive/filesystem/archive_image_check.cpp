/*
 * Raises at the first thing wrong in an archive image and returns quietly when it passes. The
 * length is settled first, as the number of pages it holds bounds the later checks. The free-space
 * maps are then set against that number, and last the directory is walked to each live file's map
 * and on to its data pages.
 */
#include "archive/filesystem/archive_image_check.h"

#include "archive/directory/directory_manager.h"
#include "archive/pages/file_page_maps.h"
#include "archive/pages/free_space_manager.h"

#include <algorithm>
#include <string>
#include <vector>

void CheckArchiveImage(TPageFileManager &Pages, const std::vector<int32_t> &Damaged)
{
    const TSingleFileHeader &h = Pages.Header();
    const int64_t length = Pages.FileSize();
    // A freed tail may have been cut off the file, so the length is measured against the pages in use.
    const bool headerOnly = h.TOTALPageCount == 1 && length >= int64_t{sizeof(TSingleFileHeader)};
    if (!headerOnly && length % h.PageSize != 0) {
        throw Exception("the archive is " + std::to_string(length) + " bytes long, which is no whole number of its " +
                        std::to_string(h.PageSize) + "-byte pages");
    }
    const int64_t held = headerOnly ? 1 : length / h.PageSize;
    TFreeSpaceManager maps(&Pages);
    // With 10 pages counted, 4096-byte pages and 32768 bytes, 8 are held, so pages 9 and 8 must be
    // free. Nothing is checked when the file holds them all.
    for (int32_t page = h.TOTALPageCount - 1; page >= static_cast<int32_t>(held); --page) {
        if (!maps.IsPageFree(page)) {
            throw Exception("page " + std::to_string(page) + " is in use but lies past the archive's end (" +
                            std::to_string(held) + " pages)");
        }
    }
    TDIRManager directory(&Pages, &maps);
    TUserFilePageMapManager fileMaps(&Pages, &maps);
    TFFPage page;
    Pages.AllocPageBuffer(page);
    const TDIRArray &table = directory.Table();
    for (int32_t i = 0; i < table.ItemCount; ++i) {
        const TDirectoryElement e = table.ReadItem(i);
        if (e.IsDeleted != 0 || e.IsFolder != 0 || e.FirstMapPageNo == -1) {
            continue;
        }
        TIntegerArray *mapPages = nullptr;
        TIntegerArray *dataPages = nullptr;
        fileMaps.GetMaps(e, mapPages, dataPages);
        const std::vector<int32_t> data(dataPages->Data(), dataPages->Data() + dataPages->ItemCount);
        for (const int32_t pageNo : data) {
            // The bound is tested first, so a page past the end is not read. A page that reads
            // back but is of another type than file data fails too.
            const bool good = pageNo < held && Pages.ReadPage(page, pageNo, -1, {}, true) &&
                PageTypeFits(page.PageHeader, ptFileData);
            if (std::binary_search(Damaged.begin(), Damaged.end(), pageNo)) {
                // A listed page that read as good would pass lost content off as the file's own.
                if (good) {
                    throw Exception("page " + std::to_string(pageNo) + " of " + StoredName(e) +
                                    " reads as good, but holds what could not be read");
                }
                // Being listed excuses a page inside the archive only; one past its end goes on to
                // the error below.
                if (pageNo < held) {
                    continue;
                }
            }
            if (!good) {
                throw Exception("page " + std::to_string(pageNo) + " of " + StoredName(e) + " cannot be read (error " +
                                std::to_string(Pages.LastError()) + ")");
            }
        }
    }
}
