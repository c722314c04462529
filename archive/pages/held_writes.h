#pragma once

#include "archive/pages/held_pages.h"
#include "archive/pages/page_header.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class TArcHugeFile;
class TCipher_Rijndael;

// The writes to an archive built whole beside its name, while its pages hold them: the held pages
// (held_pages.h), and the enciphered pages written, still plain, waiting to be enciphered in a batch. The
// chains of different pages do not wait on each other, so the cipher codes a batch of them in about the
// time of one. A waiting page is sealed (enciphered, given its checksum and handed to the held pages)
// before any read or write touches it, so that every read finds what was written and every write lands
// after what came before it. Once a batch could not be sealed, what it held is lost: the archive is
// broken, and every later read, write and write back fails with that batch's errno. One owner, the part
// chain's pages (chain_pages.h); no locks.
class THeldWrites
{
public:
    // File: the host file the writes go to, which outlives this.
    THeldWrites(TArcHugeFile &File, int32_t PageSize, int64_t BoundBytes);
    ~THeldWrites();
    THeldWrites(const THeldWrites &) = delete;
    THeldWrites &operator=(const THeldWrites &) = delete;

    // As THeldPages::Read and Write, after sealing a waiting page that the bytes touch. Defined here: every
    // page the archive reads or writes while writes are held comes through them.
    bool Read(int64_t Offset, void *Buffer, int32_t Count)
    {
        return SealTouched(Offset, Count) && FPages.Read(FFile, Offset, Buffer, Count);
    }
    bool Write(int64_t Offset, const void *Buffer, int32_t Count, bool Straight = true)
    {
        return SealTouched(Offset, Count) && FPages.Write(FFile, Offset, Buffer, Count, Straight);
    }
    // The file header (page 0, where no page waits), held as it is even once a batch was lost.
    bool WriteHeader(const void *Buffer, int32_t Count) { return FPages.Write(FFile, 0, Buffer, Count); }
    // Takes a copy of page PageNo (1 on) with Size bytes of plain Data under Header, to be enciphered with
    // Cipher along with others; the file is as long as if it had gone out now. False (errno set) when the
    // batch sealed to make room failed.
    bool Wait(const TPageHeader &Header, const uint8_t *Data, int32_t PageNo, int32_t Size,
              std::shared_ptr<const TCipher_Rijndael> Cipher);
    // Whether the page waits, plain, to be enciphered with others.
    bool Waits(int32_t PageNo) const;
    // Seals what waits; false (errno set) when the batch is lost.
    bool Seal();
    // Seals what waits and writes every held page to the file; false (errno set) at the first failure.
    bool WriteBack();
    // The file's length as the writes so far left it, and its growth (see THeldPages).
    int64_t Size();
    void GrowTo(int64_t Size);
    // Seals what waits, then cuts the file to Size: false (errno set) when the batch is lost; raises as
    // the file's SetSize.
    bool CutTo(int64_t Size);
    // Forgets what waits and what is held: the file is gone. A lost batch still fails what follows.
    void Forget();
    // Forgets what waits and what is held, a lost batch too: every byte of the file is replaced.
    void Restart();
    // Batches that could not be sealed, counted among the failed writes of the part chain's pages.
    int32_t FailedSeals() const { return FFailedSeals; }

private:
    bool SealTouched(int64_t Offset, int32_t Count);
    void ForgetWaiting();

    TArcHugeFile &FFile;
    int32_t FPageSize;
    THeldPages FPages;
    // The waiting pages: a batch holds pages of one size under one cipher.
    std::vector<std::vector<uint8_t>> FStored; // each page's header and data as it will go out
    std::vector<int32_t> FPageNos;
    size_t FCount = 0;
    int32_t FSize = 0; // the data bytes of each waiting page
    std::shared_ptr<const TCipher_Rijndael> FCipher;
    int FBroken = 0; // the errno of a batch that could not be sealed
    int32_t FFailedSeals = 0;
};
