#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

class TArcHugeFile;

// Pages of an archive that is built whole beside its name and thrown away unless it is finished: what is
// written to them (runs of whole pages aside, which go straight to the file) stays in memory, where reads
// find it, and reaches the host file in page order and in long runs when written back (by the owner's
// flush, or as soon as more than the bound are held). A page that is only partly written takes the rest
// of its bytes from the file first (unless it lies past what the file holds yet: zeros), and a page goes
// back only as far as the file reached or a write went, so that the file ends byte for byte as if every
// write had gone straight to it; only the order differs, which is why a file that must survive a crash
// part-way never holds pages. The file's growth is held too: its size is counted here, and the file takes
// the room in one step before anything is written to it (a full disk fails that write back, and the
// unfinished archive is thrown away). One owner; no locks.
class THeldPages
{
public:
    THeldPages(int32_t PageSize, int64_t BoundBytes);

    // Count bytes at Offset: from the held pages where they are held, else from File. False on a short
    // read (past the end of the file), as a direct read would be.
    bool Read(TArcHugeFile &File, int64_t Offset, void *Buffer, int32_t Count);
    // False when a page could not be taken from File or a write back the bound forced failed (errno
    // holds the system's reason then). Straight: a run of whole pages none of which is held (a large
    // file's data) goes straight to the file; otherwise it is held like any write (blank pages that
    // later writes will fill).
    bool Write(TArcHugeFile &File, int64_t Offset, const void *Buffer, int32_t Count, bool Straight = true);
    // Writes every held page to File and lets go of them; false (errno kept) at the first failed write,
    // with the pages not yet written still held.
    bool WriteBack(TArcHugeFile &File);
    // The file's size as the writes so far left it.
    int64_t Size(TArcHugeFile &File);
    // The file is to hold at least Size bytes; it takes the room at the next write that reaches it.
    void GrowTo(TArcHugeFile &File, int64_t Size);
    // The file is cut (or grown) to Size: bytes held past it are forgotten. Raises as the file's SetSize.
    void CutTo(TArcHugeFile &File, int64_t Size);
    // Forgets what is held; the file's size is asked again.
    void Clear();
    bool Empty() const { return FPages.empty(); }

private:
    struct Page {
        uint8_t *Bytes = nullptr;       // zeros past Used; in FArena, or Own
        std::unique_ptr<uint8_t[]> Own; // where FArena had no place for the page
        int32_t Used = 0;               // bytes from the page's start that the file holds or a write put there
    };
    Page *Take(TArcHugeFile &File, int32_t PageNo, bool Whole);
    // Gives a page taken its buffer: a place in FArena when one is free near its own, else one of its own.
    void Place(int32_t PageNo, Page &page);
    // Frees the page's place in FArena (or keeps its own buffer for another), as it stops being held.
    void Vacate(Page &page);
    // Lets go of a held page: its entry is kept for the next page taken, up to the bound.
    void Release(std::unordered_map<int32_t, Page>::iterator held);
    bool Holds(int32_t PageNo) const { return FPages.find(PageNo) != FPages.end(); }
    void Know(TArcHugeFile &File);
    void CutAt(int64_t Size); // bytes held past Size are forgotten
    // Makes the file as long as FSize (taking the room); false with errno set when the disk refuses.
    bool Reach(TArcHugeFile &File);
    // Count bytes at Offset as the file reads before what is held: -1 when it refuses, fewer past FSize.
    int32_t ReadFile(TArcHugeFile &File, int64_t Offset, uint8_t *Buffer, int32_t Count);

    int32_t FPageSize;
    size_t FBoundPages;
    std::unordered_map<int32_t, Page> FPages; // put in page order when written back
    std::vector<int32_t> FOrder;              // the held page numbers as the write back sorts them
    int64_t FSize = -1;                       // the file's length as the writes left it (-1: not asked yet)
    int64_t FOnDisk = -1;                     // the length the file has on the disk, at most FSize
    // Buffers of held pages, a place for each page number modulo FSlots: pages that follow each other in
    // the file mostly lie side by side here too, and a run of them is written back from here without
    // being copied together into FRun first (which a run of pages elsewhere still is).
    size_t FSlots;
    std::unique_ptr<uint8_t[]> FArena; // FSlots pages, made at the first page taken
    std::vector<uint8_t> FInArena;     // whether each place is a held page's
    std::vector<uint8_t> FRun;         // a run of pages as it goes out
    // Entries of pages written back, for the next pages taken, and own buffers for pages FArena has no
    // place for.
    std::vector<std::unordered_map<int32_t, Page>::node_type> FSpare;
    std::vector<std::unique_ptr<uint8_t[]>> FOwnSpare;
};
