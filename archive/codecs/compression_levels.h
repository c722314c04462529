#pragma once

#include <cstdint>
#include <memory>

// Compression levels of stored files and the buffer functions of the block format. Only arcNone works:
// a block is stored as a plain copy; every other level is refused, and the codecs behind those levels
// exist only as entry points that fail (zlib_codec.h, bzip2_codec.h). Stateless; any thread.

enum TArcCompressionLevel : uint8_t {
    arcNone = 0,
    zlibFastest = 1,
    zlibNormal = 2,
    ppmNormal = 3,
    ppmMax = 4,
    zlibMax = 5,
    ppmFastest = 6,
    bzipFastest = 7,
    bzipNormal = 8,
    bzipMax = 9,
};
using TArcCompressionLevel1 = TArcCompressionLevel;

// Bytes of file data per block at a level (any byte value; unknown ones get the normal size).
int32_t ArcInternalGetBlockSize(TArcCompressionLevel1 Level);

// OutBuf receives a new buffer owned by the caller, OutBytes its size. False for an empty input and for
// every level but arcNone (OutBytes is then 0).
bool ArcInternalCompressBuffer(const void *InBuf, int32_t InBytes, std::unique_ptr<uint8_t[]> &OutBuf,
                               int32_t &OutBytes, TArcCompressionLevel1 Level);
// OutBytes holds the expected size on entry (below 1 fails); the stored bytes are copied as they are.
bool ArcInternalDecompressBuffer(const void *InBuf, int32_t InBytes, std::unique_ptr<uint8_t[]> &OutBuf,
                                 int32_t &OutBytes, TArcCompressionLevel1 Level);

// Whether files can be stored at Level: its codec packs a byte and gives it back.
bool ArcCompressionLevelAvailable(TArcCompressionLevel1 Level);
