#include "archive/filesystem/stored_file_swap.h"

#include "archive/directory/directory_paths.h"
#include "archive/directory/directory_table.h"
#include "archive/host/host_codepage.h"
#include "archive/pages/directory_element.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace {

// The most StoredFileReadsBack keeps of its room for the next file: the runs of a small file's pages.
constexpr size_t kKeptReadBackBytes = size_t{64} << 10;

} // namespace

bool StoredFileReadsBack(OpenedArchive &Arc, int32_t ItemNo, std::vector<uint8_t> &Room)
{
    TDirectoryElement e;
    Arc.DMHandle()->ReadItem(ItemNo, e);
    if (e.FirstMapPageNo == -1) {
        return e.FileSize == 0;
    }
    TPageFileManager &pfm = *Arc.PFMHandle();
    try {
        TIntegerArray *mapPages = nullptr;
        TIntegerArray *dataPages = nullptr;
        Arc.UFMHandle()->GetMaps(e, mapPages, dataPages);
        if (int64_t{dataPages->ItemCount} != Arc.UFMHandle()->GetCoverPageCount(e.FileSize)) {
            return false;
        }
        // A page that still waits to be enciphered (writes held: a new archive, read back whole once it
        // is flushed) is not in the file yet: there is nothing of it to read back.
        // Not reserved: in a create every page of a small file still waits, and the list stays empty.
        std::vector<int32_t> pages;
        for (int32_t i = 0; i < dataPages->ItemCount; ++i) {
            if (!pfm.Waits((*dataPages)[i])) {
                pages.push_back((*dataPages)[i]);
            }
        }
        // Pages that lie behind each other come in with one host read; a run that cannot be read whole
        // is read page by page, as every page once was.
        const int32_t P = pfm.Header().PageSize;
        const int32_t D = pfm.PageDataSize();
        const int32_t runLimit = pfm.PagesPerRun();
        // Filled by the reads and never read past them. The caller's room, kept for the next file, unless
        // this file's runs would leave more than a small file needs held by it.
        std::vector<uint8_t> ownRaw;
        const size_t longestRun = static_cast<size_t>(std::min<int64_t>(runLimit, static_cast<int64_t>(pages.size()))) *
            static_cast<size_t>(P);
        std::vector<uint8_t> &raw = longestRun <= kKeptReadBackBytes ? Room : ownRaw;
        TFFPage page; // only for a page that cannot be viewed or read in its run
        for (size_t i = 0; i < pages.size();) {
            int32_t run = 1;
            while (run < runLimit && i + static_cast<size_t>(run) < pages.size() &&
                   pages[i + static_cast<size_t>(run)] == pages[i] + run) {
                ++run;
            }
            const uint8_t *stored = pfm.ViewRawPages(pages[i], run);
            if (stored == nullptr) {
                const size_t need = static_cast<size_t>(run) * static_cast<size_t>(P);
                if (raw.size() < need) {
                    raw.resize(need);
                }
                if (pfm.ReadRawPages(pages[i], run, raw.data())) {
                    stored = raw.data();
                }
            }
            for (int32_t k = 0; k < run; ++k) {
                if (stored == nullptr) {
                    if (page.pData == nullptr) {
                        pfm.AllocPageBuffer(page);
                    }
                    if (!pfm.ReadPage(page, pages[i + static_cast<size_t>(k)], -1, {}, true) ||
                        !PageTypeFits(page.PageHeader, ptFileData)) {
                        return false;
                    }
                    continue;
                }
                TPageHeader header;
                const uint8_t *at = stored + static_cast<size_t>(k) * static_cast<size_t>(P);
                std::memcpy(&header, at, kPageHeaderSize);
                if (IsBlankPageHeader(header) || !CheckCRC(at + kPageHeaderSize, D, header.CrcType, header.CRC) ||
                    !PageTypeFits(header, ptFileData)) {
                    return false;
                }
            }
            i += static_cast<size_t>(run);
        }
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

int32_t SwapStoredFile(ArchiveNames &Arc, const std::u16string &Fresh, const std::u16string &Target)
{
    TDIRManager &dir = *Arc.DMHandle();
    const int32_t fresh = dir.FindByName(Fresh);
    if (fresh < 0) {
        return -1;
    }
    const int32_t target = dir.FindByName(Target);
    if (target < 0) {
        return Arc.RenameFile(Fresh, Target) ? dir.FindByName(Target) : -1;
    }
    if (target == fresh) {
        return target;
    }
    TDirectoryElement old;
    dir.ReadItem(target, old);
    if (old.IsFolder != 0 || dir.GetOpenFiles(target) > 0 || dir.GetOpenFiles(fresh) > 0) {
        return -1;
    }
    TDirectoryElement taken;
    dir.ReadItem(fresh, taken);
    taken.ParentID = old.ParentID;
    taken.IsDeleted = 0;
    SetFileName(LastPathComponent(Target), taken);
    TDirectoryElement gone;
    dir.ReadItem(fresh, gone);
    gone.IsDeleted = 1;
    gone.FirstMapPageNo = -1;
    gone.FileSize = 0;
    // The old pages are looked up before anything changes; a map that cannot be read leaves them to no
    // one rather than keeping the new content out.
    TUserFilePageMapManager &maps = *Arc.UFMHandle();
    // The errno of a failure here is its own; the caller's stays when none fails.
    const int callers = errno;
    std::optional<Exception> unreleased;
    int code = 0;
    bool release = false;
    if (old.FirstMapPageNo != -1) {
        errno = 0;
        try {
            TIntegerArray *mapPages = nullptr;
            TIntegerArray *dataPages = nullptr;
            maps.GetMaps(old, mapPages, dataPages);
            maps.DeletePagesFromEOF(old, dataPages->ItemCount);
            release = true;
        } catch (const std::exception &e) {
            unreleased.emplace(e.what());
            code = errno;
        }
    }
    dir.WriteItems(fresh, gone, target, taken);
    // Target holds the new content from here on, whatever the disk says to the pages given back: a
    // free-space map it refuses leaves them marked in use with nothing naming them, and the next writer
    // that opens the archive gives them back. The change is done, and says what it left undone.
    if (release) {
        errno = 0;
        try {
            maps.ReleasePending();
        } catch (const std::exception &e) {
            unreleased.emplace(e.what());
            code = errno;
            maps.DropPending();
        }
    }
    errno = callers;
    if (unreleased) {
        throw EReplacedWithDamage("TArchiveFileSystem - " + Utf16ToUtf8(Target) +
                                      " took its new content, but the room of the old one is given back",
                                  *unreleased, code);
    }
    return target;
}
