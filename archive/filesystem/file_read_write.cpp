// The archive object's handle functions that move a stored file's bytes: reading, writing, seeking and
// resizing through its page map, each page enciphered under the file's key or the archive's.
#include "archive/filesystem/archive_files.h"

#include "archive/cipher/arc_kit_util.h"
#include "archive/pages/engine_trace.h"

#include <algorithm>
#include <cstring>
#include <vector>

// The result is a reference, so the empty string has to be static to outlive the call. The other
// branch refers into the handle record: the reference must not be used after the handle is taken
// away.
const std::string &ArchiveFiles::FileKey(const TDirectoryElement &e, const TUserFileHandle &h)
{
    static const std::string none;
    return e.EncMethod != 0 ? h.Key : none;
}

// The value goes into the header of each page written. A file without a method of its own takes
// the one in the archive's header, so this choice has to agree with the one FileKey makes from the
// same field.
uint8_t ArchiveFiles::FileEncType(const TDirectoryElement &e) const
{
    return e.EncMethod != 0 ? e.EncMethod : PFMHandle()->Header().EncMethod;
}

// Returns the number of bytes delivered, which may be less than Count at the end of the file or at
// a page that fails. LastError tells the two apart: it is cleared first and set again by the page
// readers.
int32_t ArchiveFiles::FileRead(int32_t Handle, void *Buffer, int32_t Count)
{
    SetLastError(kArcOk);
    TUserFileHandle *h = HandleOf(Handle);
    if (h == nullptr || Count <= 0) {
        return 0;
    }
    TDirectoryElement e;
    DMHandle()->ReadItem(h->FileID, e);
    // Count is cut to what the file still holds: with 100 bytes and a position of 90, a Count of
    // 50 becomes 10. At position 100 nothing is left and the read returns 0 with kArcOk.
    const int64_t left = e.FileSize - h->Position;
    const auto n = static_cast<int32_t>(std::min<int64_t>(Count, left));
    if (n <= 0) {
        return 0;
    }
    TIntegerArray pages(0, 10, 1000);
    UFMHandle()->GetPages(e, h->Position, n, false, pages);
    if (pages.ItemCount == 0) {
        throw Exception("TArchiveFileSystem.FileRead - no pages were found by UFM.");
    }
    auto *out = static_cast<uint8_t *>(Buffer);
    const std::string &key = FileKey(e, *h);
    // Both routes take the same arguments and return the bytes delivered before the first failure,
    // so the position below moves past good bytes only.
    const int32_t done = ArcTracing() ? ReadPagesOneByOne(pages, h->Position, n, key, out)
                                      : ReadPagesInRuns(pages, h->Position, n, key, out);
    h->Position += done;
    return done;
}

// Expects pages to begin with the page that holds Position. Stops at the first bad page, leaves
// its error in LastError and returns what was copied before it.
int32_t ArchiveFiles::ReadPagesOneByOne(const TIntegerArray &pages, int64_t Position, int32_t n, const std::string &key,
                                        uint8_t *out)
{
    const int32_t D = PFMHandle()->PageDataSize();
    TFFPage page;
    PFMHandle()->AllocPageBuffer(page);
    int32_t done = 0;
    for (int32_t i = 0; i < pages.ItemCount && done < n; ++i) {
        // Only the first page can start in the middle. If D were 1000, Position 2500 and n 1200
        // would take 500 bytes from offset 500 of the first page, then 700 from the start of the
        // second.
        const int32_t offset = i == 0 ? static_cast<int32_t>(Position % D) : 0;
        const int32_t take = std::min(D - offset, n - done);
        if (!PFMHandle()->ReadPage(page, pages[i], -1, key, false)) {
            SetLastError(PFMHandle()->LastError());
            break;
        }
        // A page that reads well but is not a data page means the map led to the wrong place; its
        // bytes must not reach the caller.
        if (!PageTypeFits(page.PageHeader, ptFileData)) {
            SetLastError(kArcChecksumMismatch);
            break;
        }
        std::memcpy(out + done, page.pData + offset, static_cast<size_t>(take));
        done += take;
    }
    // The buffer held the file's plain bytes, so it is cleared before its memory is given back.
    WipeBytes(page.pData, page.Storage.size());
    return done;
}

int32_t ArchiveFiles::ReadPagesInRuns(const TIntegerArray &pages, int64_t Position, int32_t n, const std::string &key,
                                      uint8_t *out)
{
    // Pages that lie behind each other come in with one host read (or are used where an archive held in
    // memory keeps them); each is then checked and deciphered straight into the caller's buffer. A run
    // that cannot be read whole goes page by page, so that the error code is the one of the failing page.
    constexpr int32_t kRunPages = 64;
    const int32_t D = PFMHandle()->PageDataSize();
    const int32_t P = PFMHandle()->Header().PageSize;
    std::unique_ptr<uint8_t[]> raw; // only for archives on disk; filled by the reads, so not cleared
    std::vector<uint8_t> partial;   // a page that is only partly wanted; holds plain bytes, wiped below
    int32_t done = 0;
    int32_t i = 0;
    bool failed = false;
    while (i < pages.ItemCount && done < n && !failed) {
        int32_t run = 1;
        // Page numbers 7, 8, 9, 12 give a run of three and then a run of one.
        while (i + run < pages.ItemCount && run < kRunPages && pages[i + run] == pages[i] + run) {
            ++run;
        }
        const uint8_t *stored = PFMHandle()->ViewRawPages(pages[i], run);
        // Allocated once, at the first run that has no view in memory, and used again by later
        // ones. No run is longer than kRunPages or the page list, so the smaller of the two is
        // room enough.
        if (stored == nullptr && !raw) {
            raw = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(std::min(kRunPages, pages.ItemCount)) *
                                                            static_cast<size_t>(P));
        }
        if (stored == nullptr && PFMHandle()->ReadRawPages(pages[i], run, raw.get())) {
            stored = raw.get();
        }
        // One page is read here, then the outer loop forms a new run from the next page. Passing
        // offset as the position works because it is below D, so the remainder taken in
        // ReadPagesOneByOne gives offset back.
        if (stored == nullptr) {
            const int32_t offset = i == 0 ? static_cast<int32_t>(Position % D) : 0;
            const int32_t take = std::min(D - offset, n - done);
            TIntegerArray one(0, 1, 1);
            one.Append(pages[i]);
            if (ReadPagesOneByOne(one, offset, take, key, out + done) < take) {
                break;
            }
            done += take;
            ++i;
            continue;
        }
        // i moves together with k, so it keeps its place in the whole page list and offset is
        // nonzero only for the very first page.
        for (int32_t k = 0; k < run && done < n; ++k, ++i) {
            const int32_t offset = i == 0 ? static_cast<int32_t>(Position % D) : 0;
            const int32_t take = std::min(D - offset, n - done);
            const uint8_t *page = stored + static_cast<size_t>(k) * static_cast<size_t>(P);
            bool ok = false;
            // Only a page wanted whole can be opened straight into out. For a part, everything up
            // to its end is opened aside: offset 500 and take 200 open 700 bytes and copy the last
            // 200.
            if (offset == 0 && take == D) {
                ok = PFMHandle()->OpenRawPage(page, key, out + done, D);
            } else {
                partial.resize(static_cast<size_t>(D));
                ok = PFMHandle()->OpenRawPage(page, key, partial.data(), offset + take);
                if (ok) {
                    std::memcpy(out + done, partial.data() + offset, static_cast<size_t>(take));
                }
            }
            if (!ok) {
                SetLastError(PFMHandle()->LastError());
                // The break leaves only the inner loop; this flag ends the outer one, so that
                // nothing is delivered after a gap.
                failed = true;
                break;
            }
            done += take;
        }
    }
    WipeBytes(partial.data(), partial.size());
    return done;
}

// Maps the pages for the range first, then writes them, and stores the directory element last. The
// return value is the number of bytes written; anything short of Count also marks the handle as
// failed.
int32_t ArchiveFiles::FileWrite(int32_t Handle, const void *Buffer, int32_t Count)
{
    SetLastError(kArcOk);
    TUserFileHandle *h = HandleOf(Handle);
    if (Count <= 0 || h == nullptr) {
        return 0;
    }
    TDirectoryElement e;
    DMHandle()->ReadItem(h->FileID, e);
    // Remembered because GetPages may change the element even when it fails.
    const int32_t firstMap = e.FirstMapPageNo;
    TIntegerArray &pages = FWritePages;
    if (!UFMHandle()->GetPages(e, h->Position, Count, true, pages)) {
        // FinishCreate refuses a record with this flag, so a new file that missed some bytes does
        // not take its final name.
        h->Failed = true;
        if (UFMHandle()->LastError() == kArcDiskFull) {
            DoOnDiskFull();
        }
        // Set after the disk full event, so the caller gets the code of this failure whatever the
        // handler did with LastError.
        SetLastError(UFMHandle()->LastError());
        // The map has got a first page although the call failed; the stored element must name it,
        // or that page would belong to nothing.
        if (e.FirstMapPageNo != firstMap) {
            DMHandle()->WriteItem(h->FileID, e);
        }
        return 0;
    }
    if (pages.ItemCount == 0) {
        return 0;
    }
    const int32_t D = PFMHandle()->PageDataSize();
    const std::string &key = FileKey(e, *h);
    // Page buffer and page list are members used again by each write, so a second FileWrite on
    // this object must not start before this one ends.
    TFFPage &page = FWritePage;
    PFMHandle()->ReusePageBuffer(page);
    const auto *in = static_cast<const uint8_t *>(Buffer);
    const int32_t runLimit = PFMHandle()->PagesPerRun();
    int32_t done = 0;
    for (int32_t i = 0; i < pages.ItemCount && done < Count;) {
        const int32_t offset = i == 0 ? static_cast<int32_t>(h->Position % D) : 0;
        const int32_t take = std::min(D - offset, Count - done);
        page.PageHeader.NextPageNo = -1;
        page.PageHeader.PageType = ptFileData;
        page.PageHeader.EncType = FileEncType(e);
        page.PageHeader.CrcType = 0;
        if (offset == 0 && take == D) {
            // Whole pages that lie behind each other are sealed together and go out in one host write,
            // in the same order and with the same bytes as one by one.
            int32_t run = 1;
            // The next page joins only if it follows directly and is filled completely. If D were
            // 1000, 2500 bytes left would give a run of two, and the last 500 would go through the
            // partial path below.
            while (run < runLimit && i + run < pages.ItemCount && pages[i + run] == pages[i] + run &&
                   Count - done >= (run + 1) * D) {
                ++run;
            }
            if (!PFMHandle()->WritePageRun(pages[i], run, page.PageHeader, in + done, key)) {
                SetLastError(PFMHandle()->LastError());
                break;
            }
            done += run * D;
            i += run;
            continue;
        }
        // A partly covered page is read first, because it is sealed and written as a whole and the
        // bytes around the new ones must survive.
        if (!PFMHandle()->ReadPage(page, pages[i], -1, key, false)) {
            SetLastError(PFMHandle()->LastError());
            break;
        }
        std::memcpy(page.pData + offset, in + done, static_cast<size_t>(take));
        // ReadPage has replaced the header prepared above with the stored one, so the fields are
        // set again.
        page.PageHeader.NextPageNo = -1;
        page.PageHeader.PageType = ptFileData;
        page.PageHeader.EncType = FileEncType(e);
        page.PageHeader.CrcType = 0;
        if (!PFMHandle()->WritePage(page, pages[i], -1, key)) {
            SetLastError(PFMHandle()->LastError());
            break;
        }
        done += take;
        ++i;
    }
    // The buffer is a member and stays after the call; without this the last plain page would stay
    // with it.
    WipeBytes(page.pData, page.Storage.size());
    // The flag is only ever raised here: a later write that succeeds does not make up for the
    // bytes missing earlier.
    h->Failed = h->Failed || done < Count;
    h->Position += done;
    const int64_t oldSize = e.FileSize; // a packed field: no reference to it
    // Writing inside the file leaves its size alone: 30 bytes at position 20 of a 100 byte file
    // keep 100, at position 90 they make it 120. After a short write the size covers only the
    // bytes that went out.
    e.FileSize = std::max(oldSize, h->Position);
    e.LastModifiedTime = CurrentArchiveTime();
    DMHandle()->WriteItem(h->FileID, e);
    return done;
}

// A position past the end is accepted and the file is not resized. A negative result is refused
// with -1 and the old position stays; an unknown Origin just returns the current position.
int64_t ArchiveFiles::FileSeek(int32_t Handle, int64_t Offset, int32_t Origin)
{
    TUserFileHandle *h = HandleOf(Handle);
    if (h == nullptr) {
        return 0;
    }
    TDirectoryElement e;
    DMHandle()->ReadItem(h->FileID, e);
    int64_t position = h->Position;
    switch (Origin) {
    case 0:
        position = Offset;
        break;
    case 1:
        position += Offset;
        break;
    case 2:
        position = e.FileSize + Offset;
        break;
    default:
        break;
    }
    if (position < 0) {
        return -1;
    }
    h->Position = position;
    return position;
}

// Expects e to carry the new, smaller size already, since the page and the first byte to clear are
// worked out from it.
void ArchiveFiles::ZeroTailOfLastPage(TDirectoryElement &e, const TUserFileHandle &h)
{
    // Bytes past the end of a shrunk file must not come back when it grows again.
    const int32_t D = PFMHandle()->PageDataSize();
    // With a size that is a multiple of D the last page is full and has no tail. This also keeps
    // size 0 away from the FileSize - 1 below.
    if (e.FileSize % D == 0 || e.FirstMapPageNo == -1) {
        return;
    }
    TIntegerArray pages(0, 10, 100);
    // Asks for the page of the last byte. If D were 1000 and the size 2300, that is the page of
    // byte 2299, and its bytes 300 to 999 are cleared.
    UFMHandle()->GetPages(e, e.FileSize - 1, 1, false, pages);
    if (pages.ItemCount == 0) {
        return;
    }
    const std::string &key = FileKey(e, h);
    TFFPage page;
    PFMHandle()->AllocPageBuffer(page);
    if (PFMHandle()->ReadPage(page, pages[0], -1, key, false)) {
        const auto from = static_cast<size_t>(e.FileSize % D);
        std::memset(page.pData + from, 0, static_cast<size_t>(D) - from);
        page.PageHeader.EncType = FileEncType(e);
        PFMHandle()->WritePage(page, pages[0], -1, key);
    }
    WipeBytes(page.pData, page.Storage.size());
}

int64_t ArchiveFiles::FileSetSize(int32_t Handle, int64_t Size)
{
    TUserFileHandle *h = HandleOf(Handle);
    if (h == nullptr) {
        return kArcUnknownHandle;
    }
    if (Size < 0) {
        return -1;
    }
    TDirectoryElement e;
    DMHandle()->ReadItem(h->FileID, e);
    if (UFMHandle()->SetSize(e, Size, true)) {
        // Must be worked out before the next line overwrites the old size.
        const bool shrinking = Size < e.FileSize;
        e.FileSize = Size;
        e.LastModifiedTime = CurrentArchiveTime();
        // The shorter element first; then the bytes past its end are cleared and the pages it no longer
        // needs given back.
        DMHandle()->WriteItem(h->FileID, e);
        if (shrinking) {
            ZeroTailOfLastPage(e, *h);
        }
        UFMHandle()->ReleasePending();
        // The position goes to the new end, whether the file grew or shrank; a caller that wants
        // its old place must seek back.
        h->Position = Size;
        return Size;
    }
    h->Failed = true;
    if (UFMHandle()->LastError() == kArcDiskFull) {
        DoOnDiskFull();
    }
    SetLastError(UFMHandle()->LastError());
    // Failure returns the error code itself, not a fixed -1.
    return LastError();
}

// The handle is not used: the whole archive is flushed. Held directory pages go first, so that the
// flush includes them.
void ArchiveFiles::FlushFileBuffers(int32_t)
{
    DMHandle()->WriteHeldPages();
    PFMHandle()->FlushFileBuffers();
}

void ArchiveFiles::HoldWrites(bool On, int64_t BoundBytes)
{
    // Held directory pages are handed over before the page file manager stops holding, so that
    // they go out with the rest.
    if (!On) {
        DMHandle()->WriteHeldPages();
    }
    PFMHandle()->HoldWrites(On, BoundBytes);
}
