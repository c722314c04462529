/*
 * Sets the pages that the free-space maps hold as taken against the pages the archive refers to.
 * ReclaimUnnamedPages does so page by page: it marks the referred numbers in a table, reading the
 * files' maps on the way, and frees the taken pages left unmarked. MayHoldUnnamedPages compares
 * two totals instead and changes nothing. Both have to count the same kinds of pages: a new kind
 * known to one but not the other would make their answers disagree.
 */
#include "archive/filesystem/unnamed_page_sweep.h"

#include <algorithm>
#include <vector>

int32_t ReclaimUnnamedPages(OpenedArchive &Arc)
{
    TFreeSpaceManager &maps = *Arc.FSMHandle();
    const int32_t total = Arc.PFMHandle()->Header().TOTALPageCount;
    // Indexed by page number. Slot 0 is never marked, but the scan below starts at 1, so page 0 is
    // not freed.
    std::vector<bool> named(static_cast<size_t>(std::max(total, 1)), false);
    const auto name = [&](int32_t page) {
        if (page >= 1 && page < total) {
            named[static_cast<size_t>(page)] = true;
        }
    };
    for (int32_t i = 0; i < maps.PFSPages().ItemCount; ++i) {
        name(maps.PFSPages()[i]);
    }
    for (int32_t i = 0; i < maps.GAMPages().ItemCount; ++i) {
        name(maps.GAMPages()[i]);
        // One entry stands for two neighbouring pages: entry 5 marks 5 and 6.
        name(maps.GAMPages()[i] + 1);
    }
    const TIntegerArray &directory = Arc.DMHandle()->Pages();
    for (int32_t i = 0; i < directory.ItemCount; ++i) {
        name(directory[i]);
    }
    const TDIRArray &table = Arc.DMHandle()->Table();
    for (int32_t i = 0; i < table.ItemCount; ++i) {
        const TDirectoryElement e = table.ReadItem(i);
        if (e.IsDeleted != 0 || e.IsFolder != 0 || e.FirstMapPageNo == -1) {
            continue;
        }
        try {
            TIntegerArray *mapPages = nullptr;
            TIntegerArray *dataPages = nullptr;
            Arc.UFMHandle()->GetMaps(e, mapPages, dataPages);
            for (int32_t k = 0; k < mapPages->ItemCount; ++k) {
                name((*mapPages)[k]);
            }
            for (int32_t k = 0; k < dataPages->ItemCount; ++k) {
                name((*dataPages)[k]);
            }
        } catch (const std::exception &) {
            // Nothing has been freed yet, since FreePages runs after the whole table is walked.
            return 0;
        }
    }
    TIntegerArray unnamed(0, 64, 65536);
    for (int32_t page = 1; page < total; ++page) {
        if (!named[static_cast<size_t>(page)] && !maps.IsPageFree(page)) {
            unnamed.Append(page);
        }
    }
    const int32_t count = unnamed.ItemCount;
    if (count > 0) {
        maps.FreePages(unnamed);
    }
    return count;
}

bool MayHoldUnnamedPages(OpenedArchive &Arc)
{
    TFreeSpaceManager &maps = *Arc.FSMHandle();
    TUserFilePageMapManager &files = *Arc.UFMHandle();
    const int32_t total = Arc.PFMHandle()->Header().TOTALPageCount;
    int64_t named =
        int64_t{maps.PFSPages().ItemCount} + int64_t{2} * maps.GAMPages().ItemCount + Arc.DMHandle()->Pages().ItemCount;
    const TDIRArray &table = Arc.DMHandle()->Table();
    for (int32_t i = 0; i < table.ItemCount; ++i) {
        const TDirectoryElement e = table.ReadItem(i);
        if (e.IsDeleted != 0 || e.IsFolder != 0 || e.FirstMapPageNo == -1) {
            continue;
        }
        // Data pages, and the map pages that list them (a file without data keeps one).
        const int64_t data = files.GetCoverPageCount(e.FileSize);
        // Rounded up: with 100 entries to a map page, 250 data pages need (250 + 99) / 100 = 3 map
        // pages; 0 data pages give 0, which is raised to 1.
        named += data + std::max<int64_t>(1, (data + files.PagesPerMapPage() - 1) / files.PagesPerMapPage());
    }
    int64_t used = 0;
    for (int32_t page = 1; page < total; ++page) {
        used += maps.IsPageFree(page) ? 0 : 1;
    }
    return used > named;
}
