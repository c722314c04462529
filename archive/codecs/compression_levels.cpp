/*
 * Chooses block sizes by level and passes block data through unchanged. Compressing and
 * decompressing both end in CopyOut, which hands the caller a fresh buffer, and the availability
 * check runs the two in sequence.
 */
#include "archive/codecs/compression_levels.h"

#include <cstring>
#include <new>

int32_t ArcInternalGetBlockSize(TArcCompressionLevel1 Level)
{
    switch (Level) {
    case ppmMax:
    case zlibMax:
    case bzipMax:
        return 1572864;
    case zlibFastest:
    case ppmFastest:
    case bzipFastest:
        return 524288;
    default:
        return 1048576;
    }
}

namespace {

bool CopyOut(const void *InBuf, int32_t InBytes, std::unique_ptr<uint8_t[]> &OutBuf)
{
    // Rejects a negative count before the cast to size_t, which would turn it into a huge
    // allocation.
    if (InBytes < 0 || (InBytes > 0 && InBuf == nullptr)) {
        return false;
    }
    try {
        auto copy = std::make_unique<uint8_t[]>(static_cast<size_t>(InBytes));
        std::memcpy(copy.get(), InBuf, static_cast<size_t>(InBytes));
        // OutBuf is replaced only after the copy is complete, so a failed allocation leaves the
        // caller's old buffer in place.
        OutBuf = std::move(copy);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

} // namespace

bool ArcInternalCompressBuffer(const void *InBuf, int32_t InBytes, std::unique_ptr<uint8_t[]> &OutBuf,
                               int32_t &OutBytes, TArcCompressionLevel1 Level)
{
    if (InBytes == 0) {
        return false;
    }
    OutBytes = 0;
    if (Level != arcNone) {
        return false;
    }
    OutBytes = InBytes;
    return CopyOut(InBuf, InBytes, OutBuf);
}

bool ArcInternalDecompressBuffer(const void *InBuf, int32_t InBytes, std::unique_ptr<uint8_t[]> &OutBuf,
                                 int32_t &OutBytes, TArcCompressionLevel1 Level)
{
    // The size passed in is only a gate: with 10 on entry and 4 input bytes, OutBytes becomes 4.
    if (OutBytes < 1 || Level != arcNone) {
        return false;
    }
    OutBytes = InBytes;
    return CopyOut(InBuf, InBytes, OutBuf);
}

bool ArcCompressionLevelAvailable(TArcCompressionLevel1 Level)
{
    const uint8_t probe = 0x5A;
    std::unique_ptr<uint8_t[]> packed;
    int32_t packedBytes = 0;
    if (!ArcInternalCompressBuffer(&probe, 1, packed, packedBytes, Level)) {
        return false;
    }
    std::unique_ptr<uint8_t[]> unpacked;
    // Must be at least 1 on entry, or the decompressor refuses. For arcNone the probe byte comes
    // back as one equal byte; any other level already failed at packing.
    int32_t unpackedBytes = 1;
    return ArcInternalDecompressBuffer(packed.get(), packedBytes, unpacked, unpackedBytes, Level) &&
        unpackedBytes == 1 && unpacked[0] == probe;
}
