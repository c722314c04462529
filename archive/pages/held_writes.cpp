/*
 * Gathers enciphered pages while they are still plain and codes up to eight of them in one cipher
 * call, then passes them to the held pages. Wait copies header and data into a slot; Seal
 * enciphers the slots in place, puts the checksum of the result in each header and writes them on.
 * Reads, writes, cuts and write backs seal first where waiting pages concern them. FCount says how
 * many slots are live, and a nonzero FBroken makes Seal and SealTouched fail until Restart clears
 * it.
 */
#include "archive/pages/held_writes.h"

#include "archive/cipher/arc_exception.h"
#include "archive/cipher/arc_kit_util.h"
#include "archive/cipher/arc_rijndael.h"
#include "archive/pages/password_header.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// As many pages as the cipher codes side by side.
constexpr size_t kSealedTogether = 8;

} // namespace

THeldWrites::THeldWrites(TArcHugeFile &File, int32_t PageSize, int64_t BoundBytes)
    : FFile(File), FPageSize(PageSize), FPages(PageSize, BoundBytes)
{}

THeldWrites::~THeldWrites() { ForgetWaiting(); }

bool THeldWrites::Wait(const TPageHeader &Header, const uint8_t *Data, int32_t PageNo, int32_t Size,
                       std::shared_ptr<const TCipher_Rijndael> Cipher)
{
    const int64_t at = int64_t{PageNo} * FPageSize;
    // One call codes the batch with one cipher and one length, so a page that differs in either
    // starts a new batch. Ciphers are compared as objects, not by key.
    if (FCount > 0 && (Cipher != FCipher || Size != FSize) && !Seal()) {
        return false;
    }
    // A page written again while it waits is sealed first: the two writes keep their order.
    if (!SealTouched(at, FPageSize)) {
        return false;
    }
    // Slots outlive their batch and are filled again, so this grows the lists only until eight
    // exist.
    if (FStored.size() == FCount) {
        FStored.emplace_back();
        FPageNos.push_back(0);
    }
    std::vector<uint8_t> &stored = FStored[FCount];
    stored.resize(kPageHeaderSize + static_cast<size_t>(Size));
    std::memcpy(stored.data(), &Header, kPageHeaderSize);
    std::memcpy(stored.data() + kPageHeaderSize, Data, static_cast<size_t>(Size));
    FPageNos[FCount] = PageNo;
    ++FCount;
    FSize = Size;
    FCipher = std::move(Cipher);
    // The file is as long as if the page had gone out now.
    FPages.GrowTo(FFile, at + kPageHeaderSize + Size);
    return FCount < kSealedTogether || Seal();
}

bool THeldWrites::Seal()
{
    if (FBroken != 0) {
        errno = FBroken;
        return false;
    }
    const size_t count = FCount;
    if (count == 0) {
        return true;
    }
    FCount = 0;
    uint8_t *data[kSealedTogether];
    for (size_t i = 0; i < count; ++i) {
        data[i] = FStored[i].data() + kPageHeaderSize;
    }
    bool sealed = true;
    try {
        FCipher->EncodeRestartedEach(data, static_cast<int32_t>(count), FSize);
    } catch (const Exception &) {
        sealed = false;
        errno = EIO;
    }
    for (size_t i = 0; sealed && i < count; ++i) {
        TPageHeader header;
        std::memcpy(&header, FStored[i].data(), kPageHeaderSize);
        // The data was enciphered in place, so the checksum covers the stored bytes and replaces
        // whatever the caller's header carried.
        header.CRC = CountCRC(data[i], FSize, header.CrcType);
        std::memcpy(FStored[i].data(), &header, kPageHeaderSize);
        sealed = FPages.Write(FFile, int64_t{FPageNos[i]} * FPageSize, FStored[i].data(),
                              static_cast<int32_t>(FStored[i].size()));
    }
    if (!sealed) {
        // Zero means unbroken, so a failure that left no errno is recorded as EIO.
        FBroken = errno != 0 ? errno : EIO;
        ++FFailedSeals;
        ForgetWaiting();
        errno = FBroken;
    }
    return sealed;
}

bool THeldWrites::SealTouched(int64_t Offset, int32_t Count)
{
    if (FBroken != 0) {
        errno = FBroken;
        return false;
    }
    for (size_t i = 0; i < FCount; ++i) {
        const int64_t at = int64_t{FPageNos[i]} * FPageSize;
        // Half-open ranges: with 4096-byte pages, waiting page 3 covers 12288 to 16383, so a read
        // at 16384 leaves it waiting and one at 16383 seals the batch.
        if (Offset < at + FPageSize && at < Offset + Count) {
            return Seal();
        }
    }
    return true;
}

bool THeldWrites::Waits(int32_t PageNo) const
{
    // Entries from FCount on are left over from earlier batches and must not match.
    const auto end = FPageNos.begin() + static_cast<std::ptrdiff_t>(FCount);
    return std::find(FPageNos.begin(), end, PageNo) != end;
}

bool THeldWrites::WriteBack() { return Seal() && FPages.WriteBack(FFile); }

int64_t THeldWrites::Size() { return FPages.Size(FFile); }

void THeldWrites::GrowTo(int64_t Size) { FPages.GrowTo(FFile, Size); }

bool THeldWrites::CutTo(int64_t Size)
{
    // A page sealed after the cut could make the file longer again.
    if (!Seal()) {
        return false;
    }
    FPages.CutTo(FFile, Size);
    return true;
}

void THeldWrites::Forget()
{
    ForgetWaiting();
    FPages.Clear();
}

void THeldWrites::Restart()
{
    ForgetWaiting();
    FBroken = 0;
    FPages.Clear();
}

void THeldWrites::ForgetWaiting()
{
    for (auto &stored : FStored) {
        // Wipes the slots past FCount too, and keeps their memory for the next batch.
        WipeBytes(stored.data(), stored.size());
    }
    FCount = 0;
    FCipher.reset();
}
