#pragma once

#include "archive/pages/engine_arrays.h"

#include <cstdint>
#include <functional>

// Telling a stored file in the block format from a plain file whose bytes happen to look like one. The
// format is not recorded anywhere but in the content, so the guess is kept narrow: only content that is
// a block-format header exactly as the block writer makes it, followed by a chain of blocks that holds
// together to its last block, is read as blocks; everything else reads back as it is stored.

// The header in front of a file stored in blocks (then blocks of a 16-byte header and their encoded
// bytes).
constexpr int32_t kArcStreamHeaderSize = 233;

#pragma pack(push, 1)
struct TArcFileStreamHeader {
    uint8_t signature[8];
    int32_t BlockSize;
    uint32_t Crc32;
    int32_t NumBlocks;
    float version;
    uint8_t compressionLevel;
    uint8_t CrcMode;
    uint8_t EncMethod;
    int32_t CustomHeaderSize;
    uint8_t reserved[2];
    uint8_t controlBlock[200];
};
#pragma pack(pop)
static_assert(sizeof(TArcFileStreamHeader) == kArcStreamHeaderSize);

extern const uint8_t kArcStreamSignature[8];

// The 233-byte header as the writer makes it: the signature, a level other than arcNone with that level's
// block size, version 2.0, no checksum, coding or custom header, and zeros in every byte it leaves free.
bool IsWrittenBlockHeader(const TArcFileStreamHeader &Header);

// Whether the header's NumBlocks block headers lie behind each other inside Size bytes, each naming the
// next, with full blocks before the last and a last one of 1 to BlockSize bytes. ReadAt reads the block
// header at an offset (false when it cannot). Blocks, when given, receives the headers and offsets.
bool BlockChainHolds(const TArcFileStreamHeader &Header, int64_t Size,
                     const std::function<bool(int64_t Offset, TArcHeader &Block)> &ReadAt, TArcHeadersArray *Blocks);
