#include "archive/pages/held_pages.h"

#include "archive/cipher/arc_exception.h"
#include "archive/host/os_error.h"
#include "archive/host/part_file_chain.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// The most bytes one write back sends in one host call.
constexpr size_t kRunBytes = size_t{1} << 20;

// What a direct read at Offset (inside the file) would bring: -1 when the file refuses.
int32_t ReadDirect(TArcHugeFile &File, int64_t Offset, void *Buffer, int32_t Count)
{
    try {
        if (File.Seek(Offset, soBeginning) != Offset) {
            return 0;
        }
        return File.Read(Buffer, Count);
    } catch (const Exception &) {
        return -1;
    }
}

bool WriteDirect(TArcHugeFile &File, int64_t Offset, const void *Buffer, int32_t Count)
{
    try {
        return File.Seek(Offset, soBeginning) == Offset && File.Write(Buffer, Count) == Count;
    } catch (const Exception &) {
        return false;
    }
}

} // namespace

THeldPages::THeldPages(int32_t PageSize, int64_t BoundBytes)
    : FPageSize(PageSize), FBoundPages(static_cast<size_t>(std::max<int64_t>(1, BoundBytes / PageSize))),
      FSlots(FBoundPages + 1)
{
    FPages.reserve(FBoundPages + 1);
}

void THeldPages::Know(TArcHugeFile &File)
{
    if (FSize < 0) {
        FSize = FOnDisk = std::max<int64_t>(0, File.GetSize());
    }
}

int64_t THeldPages::Size(TArcHugeFile &File)
{
    Know(File);
    return FSize;
}

void THeldPages::GrowTo(TArcHugeFile &File, int64_t Size)
{
    Know(File);
    FSize = std::max(FSize, Size);
}

void THeldPages::CutTo(TArcHugeFile &File, int64_t Size)
{
    Know(File);
    CutAt(Size);
    if (Size < FOnDisk) {
        File.SetSize(Size);
        FOnDisk = Size;
    }
    FSize = Size;
}

bool THeldPages::Reach(TArcHugeFile &File)
{
    Know(File);
    if (FOnDisk >= FSize) {
        return true;
    }
    try {
        File.SetSize(FSize);
    } catch (const EOSError &e) {
        errno = e.Code() != 0 ? e.Code() : EIO;
        return false;
    } catch (const std::exception &) {
        errno = EIO;
        return false;
    }
    FOnDisk = FSize;
    return true;
}

int32_t THeldPages::ReadFile(TArcHugeFile &File, int64_t Offset, uint8_t *Buffer, int32_t Count)
{
    Know(File);
    const int64_t within = std::clamp<int64_t>(FSize - Offset, 0, Count);
    const auto onDisk = static_cast<int32_t>(std::clamp<int64_t>(FOnDisk - Offset, 0, within));
    const int32_t got = onDisk > 0 ? ReadDirect(File, Offset, Buffer, onDisk) : 0;
    if (got < onDisk) {
        return got;
    }
    // Past what the file holds on the disk yet, up to its size, it reads as zeros.
    std::memset(Buffer + onDisk, 0, static_cast<size_t>(within - onDisk));
    return static_cast<int32_t>(within);
}

bool THeldPages::Read(TArcHugeFile &File, int64_t Offset, void *Buffer, int32_t Count)
{
    Know(File);
    auto *out = static_cast<uint8_t *>(Buffer);
    while (Count > 0) {
        const auto pageNo = static_cast<int32_t>(Offset / FPageSize);
        const auto within = static_cast<int32_t>(Offset % FPageSize);
        const auto held = FPages.find(pageNo);
        if (held == FPages.end()) {
            // Pages that are not held come in together, up to the next held one.
            int64_t span = std::min(FPageSize - within, Count);
            for (int32_t next = pageNo + 1; span < Count && !Holds(next); ++next) {
                span = std::min<int64_t>(Count, span + FPageSize);
            }
            const auto take = static_cast<int32_t>(span);
            if (ReadFile(File, Offset, out, take) != take) {
                return false;
            }
            out += take;
            Offset += take;
            Count -= take;
            continue;
        }
        const int32_t take = std::min(FPageSize - within, Count);
        // Past what the page held when it was taken lies what the file has grown by since: zeros.
        if (within + take > held->second.Used && Offset + take > FSize) {
            return false;
        }
        std::memcpy(out, held->second.Bytes + within, static_cast<size_t>(take));
        out += take;
        Offset += take;
        Count -= take;
    }
    return true;
}

void THeldPages::Place(int32_t PageNo, Page &page)
{
    if (!FArena) {
        FArena = std::make_unique_for_overwrite<uint8_t[]>(FSlots * static_cast<size_t>(FPageSize));
        FInArena.assign(FSlots, 0);
    }
    // The page's own place, or one of the next few: pages that follow a place another page holds still
    // lie side by side behind it, and pages scattered over the file (a directory written back at the end)
    // seldom need a buffer of their own.
    constexpr size_t kLooks = 8;
    const size_t home = static_cast<size_t>(PageNo) % FSlots;
    for (size_t look = 0; look < kLooks; ++look) {
        const size_t slot = (home + look) % FSlots;
        if (FInArena[slot] == 0) {
            FInArena[slot] = 1;
            page.Bytes = FArena.get() + slot * static_cast<size_t>(FPageSize);
            return;
        }
    }
    if (FOwnSpare.empty()) {
        page.Own = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(FPageSize));
    } else {
        page.Own = std::move(FOwnSpare.back());
        FOwnSpare.pop_back();
    }
    page.Bytes = page.Own.get();
}

void THeldPages::Vacate(Page &page)
{
    if (page.Own) {
        FOwnSpare.push_back(std::move(page.Own));
    } else if (page.Bytes != nullptr) {
        FInArena[static_cast<size_t>(page.Bytes - FArena.get()) / static_cast<size_t>(FPageSize)] = 0;
    }
    page.Bytes = nullptr;
}

THeldPages::Page *THeldPages::Take(TArcHugeFile &File, int32_t PageNo, bool Whole)
{
    const auto held = FPages.find(PageNo);
    if (held != FPages.end()) {
        return &held->second;
    }
    decltype(FPages)::iterator taken;
    if (FSpare.empty()) {
        taken = FPages.emplace(PageNo, Page{}).first;
    } else {
        // A page written back comes again with its map entry: a create takes two pages per small file, and
        // the entry is not allocated anew for each.
        decltype(FPages)::node_type node = std::move(FSpare.back());
        FSpare.pop_back();
        node.key() = PageNo;
        node.mapped().Used = 0;
        taken = FPages.insert(std::move(node)).position;
    }
    Page &page = taken->second;
    Place(PageNo, page);
    if (!Whole) {
        std::memset(page.Bytes, 0, static_cast<size_t>(FPageSize)); // zeros: what a gap reads as
        const int32_t got = ReadFile(File, int64_t{PageNo} * FPageSize, page.Bytes, FPageSize);
        if (got < 0) {
            Release(taken);
            return nullptr;
        }
        page.Used = got;
    }
    return &page;
}

void THeldPages::Release(decltype(FPages)::iterator held)
{
    Vacate(held->second);
    if (FSpare.size() < FBoundPages) {
        FSpare.push_back(FPages.extract(held));
    } else {
        FPages.erase(held);
    }
}

void THeldPages::Clear()
{
    FPages.clear();
    std::fill(FInArena.begin(), FInArena.end(), 0);
    FSize = FOnDisk = -1;
}

bool THeldPages::Write(TArcHugeFile &File, int64_t Offset, const void *Buffer, int32_t Count, bool Straight)
{
    const auto *in = static_cast<const uint8_t *>(Buffer);
    // A write past the end makes the file longer, as a direct write would: what lies between reads as
    // zeros, and a page taken from there finds them.
    GrowTo(File, Offset + Count);
    // A run of whole pages that are not held (a large file's data) goes straight to the file: holding it
    // would only copy it twice, and it reaches the disk while the rest is still being built.
    if (Straight && Offset % FPageSize == 0 && Count >= 2 * FPageSize) {
        const auto first = static_cast<int32_t>(Offset / FPageSize);
        const int32_t whole = Count / FPageSize;
        bool noneHeld = true;
        for (int32_t pageNo = first; noneHeld && pageNo < first + whole; ++pageNo) {
            noneHeld = !Holds(pageNo);
        }
        if (noneHeld) {
            const int32_t bytes = whole * FPageSize;
            if (!Reach(File) || !WriteDirect(File, Offset, in, bytes)) {
                return false;
            }
            in += bytes;
            Offset += bytes;
            Count -= bytes;
        }
    }
    while (Count > 0) {
        const auto pageNo = static_cast<int32_t>(Offset / FPageSize);
        const auto within = static_cast<int32_t>(Offset % FPageSize);
        const int32_t take = std::min(FPageSize - within, Count);
        Page *page = Take(File, pageNo, within == 0 && take == FPageSize);
        if (page == nullptr) {
            return false;
        }
        std::memcpy(page->Bytes + within, in, static_cast<size_t>(take));
        page->Used = std::max(page->Used, within + take);
        in += take;
        Offset += take;
        Count -= take;
    }
    return FPages.size() <= FBoundPages || WriteBack(File);
}

bool THeldPages::WriteBack(TArcHugeFile &File)
{
    // The room first, in one step, and what is written then only fills it.
    if (!Reach(File)) {
        return false;
    }
    FOrder.clear();
    for (const auto &held : FPages) {
        FOrder.push_back(held.first);
    }
    std::sort(FOrder.begin(), FOrder.end());
    std::vector<Page *> run;
    size_t next = 0;
    while (next < FOrder.size()) {
        // Pages that follow each other whole go out in one call.
        const size_t first = next;
        run.clear();
        size_t bytes = 0;
        do {
            run.push_back(&FPages.at(FOrder[next]));
            bytes += static_cast<size_t>(run.back()->Used);
            ++next;
        } while (next < FOrder.size() && run.back()->Used == FPageSize && FOrder[next] == FOrder[next - 1] + 1 &&
                 bytes + static_cast<size_t>(FPageSize) <= kRunBytes);
        // Pages that lie side by side in the arena go out from there; others are put together first.
        const uint8_t *from = run.front()->Bytes;
        bool together = true;
        for (size_t i = 1; together && i < run.size(); ++i) {
            together = run[i]->Bytes == from + i * static_cast<size_t>(FPageSize);
        }
        if (!together) {
            FRun.resize(bytes);
            size_t at = 0;
            for (const Page *page : run) {
                std::memcpy(FRun.data() + at, page->Bytes, static_cast<size_t>(page->Used));
                at += static_cast<size_t>(page->Used);
            }
            from = FRun.data();
        }
        if (bytes > 0 && !WriteDirect(File, int64_t{FOrder[first]} * FPageSize, from, static_cast<int32_t>(bytes))) {
            if (errno == 0) {
                errno = EIO;
            }
            return false;
        }
        for (size_t i = first; i < next; ++i) {
            Release(FPages.find(FOrder[i]));
        }
    }
    return true;
}

void THeldPages::CutAt(int64_t Size)
{
    const auto firstPast = static_cast<int32_t>(Size / FPageSize);
    for (auto held = FPages.begin(); held != FPages.end();) {
        if (held->first > firstPast) {
            Vacate(held->second);
            held = FPages.erase(held);
        } else {
            ++held;
        }
    }
    const auto last = FPages.find(firstPast);
    if (last != FPages.end()) {
        // Past what a page holds lie zeros: the file reads so there when it grows again.
        Page &page = last->second;
        page.Used = std::min(page.Used, static_cast<int32_t>(Size % FPageSize));
        std::memset(page.Bytes + page.Used, 0, static_cast<size_t>(FPageSize - page.Used));
        if (page.Used == 0) {
            Vacate(page);
            FPages.erase(last);
        }
    }
}
