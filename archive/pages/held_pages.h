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
    void Clear()
    {
        FPages.clear();
        FSize = FOnDisk = -1;
    }
    bool Empty() const { return FPages.empty(); }

private:
    struct Page {
        std::unique_ptr<uint8_t[]> Bytes; // zeros past Used
        int32_t Used = 0;                 // bytes from the page's start that the file holds or a write put there
    };
    Page *Take(TArcHugeFile &File, int32_t PageNo, bool Whole);
    bool Holds(int32_t PageNo) const { return FPages.find(PageNo) != FPages.end(); }
    void Release(Page &page); // its buffer kept for the next page taken, up to the bound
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
    std::vector<uint8_t> FRun;                // a run of pages as it goes out
    // Buffers of pages written back, for the next pages taken: a create takes two pages per small file.
    std::vector<std::unique_ptr<uint8_t[]>> FSpare;
};
