#pragma once

#include "archive/pages/held_writes.h"
#include "archive/pages/page_header.h"

#include <cstdint>
#include <memory>
#include <utility>

class TArcHugeFile;
class TCipher_Rijndael;
class TStream;

// The bytes of the archive's pages in its host file (a part chain): they go to the file straight, or,
// while a new archive's writes are held, through the held writes (held_writes.h); which of the two is
// decided here only. Counts the writes (and growths) that failed. The page file's; one thread at a time.
// Every page read and write passes ReadAt, WriteAt or Wait: they are defined here, so that they add no
// call on the way to the held writes or the file.
class TChainPages
{
public:
    // File: the opened host file, which this owns from now on.
    explicit TChainPages(std::unique_ptr<TArcHugeFile> File);
    ~TChainPages();
    TChainPages(const TChainPages &) = delete;
    TChainPages &operator=(const TChainPages &) = delete;

    TArcHugeFile *File() const { return FFile.get(); }

    // Count bytes at Offset; false on a short read (a position past the end of the file is one).
    bool ReadAt(int64_t Offset, void *Buffer, int32_t Count)
    {
        return FHeld ? FHeld->Read(Offset, Buffer, Count) : ReadStraight(Offset, Buffer, Count);
    }
    // Count bytes at Offset; false, counted as a failed write, when they do not all go out (or are not
    // held). Straight: see THeldPages::Write.
    bool WriteAt(int64_t Offset, const void *Buffer, int32_t Count, bool Straight = true)
    {
        if (FHeld ? FHeld->Write(Offset, Buffer, Count, Straight) : WriteStraight(Offset, Buffer, Count)) {
            return true;
        }
        ++FFailedWrites;
        return false;
    }
    // The file header's bytes at the start of the file. While writes are held: false (errno set, counted)
    // when they could not be held; otherwise raises as the host file does (counted).
    bool WriteHeader(const void *Buffer, int32_t Count);
    // See THeldWrites::Wait (writes held only); false (errno set) is counted as a failed write.
    bool Wait(const TPageHeader &Header, const uint8_t *Data, int32_t PageNo, int32_t Size,
              std::shared_ptr<const TCipher_Rijndael> Cipher)
    {
        if (FHeld->Wait(Header, Data, PageNo, Size, std::move(Cipher))) {
            return true;
        }
        ++FFailedWrites;
        return false;
    }

    // The file is to hold at least Size bytes: it takes the disk space now, or, while writes are held, at
    // their write back. False (counted) when the disk cannot give the room.
    bool Reserve(int64_t Size);
    // Cuts the file to Size bytes; false (errno set) when what waits to be enciphered was lost. Raises as
    // the host file's SetSize.
    bool Cut(int64_t Size);
    // The file's length, counting what is held.
    int64_t Size() const;
    // Writes back what is held: false (errno set, counted) when the disk does not take it.
    bool WriteBack();
    // The file's bytes are replaced with the stream's image; what is held is forgotten.
    void LoadFromStream(TStream &Stream);
    // Deletes the file, with what is held.
    bool Delete();

    // From now on writes are held (held_writes.h), in pages of PageSize bytes, up to about BoundBytes.
    void Hold(int32_t PageSize, int64_t BoundBytes);
    // Writes go straight to the file again; what is held must have been written back.
    void StopHolding();
    bool Holds() const { return FHeld != nullptr; }
    // Whether the page waits, plain, to be enciphered with others (writes held only).
    bool Waits(int32_t PageNo) const { return FHeld && FHeld->Waits(PageNo); }
    // Writes (and growths) that failed since the file was opened.
    int32_t FailedWrites() const;

private:
    bool ReadStraight(int64_t Offset, void *Buffer, int32_t Count);
    bool WriteStraight(int64_t Offset, const void *Buffer, int32_t Count);

    std::unique_ptr<TArcHugeFile> FFile;
    std::unique_ptr<THeldWrites> FHeld; // while writes are held; holds a reference to FFile
    int32_t FFailedWrites = 0;
};
