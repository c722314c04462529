/*
 * Tells block-format content from a plain file that resembles it, in two steps. The header test
 * admits only field values the writer could have produced; the chain test then walks the blocks by
 * the next offset each one names. The header test has to pass first, since the walk relies on
 * BlockSize and on a NumBlocks that is not negative.
 */
#include "archive/streams/block_format.h"

#include "archive/codecs/compression_levels.h"

#include <algorithm>
#include <cstring>

const uint8_t kArcStreamSignature[8] = {0x51, 0x56, 0x43, 0x53, 0x08, 0x00, 0x00, 0x00};

namespace {

constexpr uint32_t kVersionTwo = 0x40000000; // 2.0f

template <size_t N> bool AllZero(const uint8_t (&bytes)[N])
{
    return std::all_of(bytes, bytes + N, [](uint8_t b) { return b == 0; });
}

} // namespace

bool IsWrittenBlockHeader(const TArcFileStreamHeader &Header)
{
    uint32_t version = 0;
    std::memcpy(&version, &Header.version, sizeof version);
    const auto level = static_cast<TArcCompressionLevel>(Header.compressionLevel);
    // The level is bounded before its block size is looked up, and && keeps that order, so a stray
    // level byte never reaches the lookup.
    return std::memcmp(Header.signature, kArcStreamSignature, sizeof Header.signature) == 0 && level != arcNone &&
        level <= bzipMax && Header.BlockSize == ArcInternalGetBlockSize(level) && Header.Crc32 == 0 &&
        Header.NumBlocks >= 0 && version == kVersionTwo && Header.CrcMode == 0 && Header.EncMethod == 0 &&
        Header.CustomHeaderSize == 0 && AllZero(Header.reserved) && AllZero(Header.controlBlock);
}

bool BlockChainHolds(const TArcFileStreamHeader &Header, int64_t Size,
                     const std::function<bool(int64_t Offset, TArcHeader &Block)> &ReadAt, TArcHeadersArray *Blocks)
{
    int64_t offset = kArcStreamHeaderSize;
    // A stream without blocks is its header alone, as its writer leaves it.
    if (Header.NumBlocks == 0) {
        return Size == offset;
    }
    for (int32_t i = 0; i < Header.NumBlocks; ++i) {
        TArcHeader block{};
        // A next offset beyond Size makes the difference negative, so the walk ends before ReadAt
        // is called.
        if (Size - offset < int64_t{sizeof block} || !ReadAt(offset, block)) {
            return false;
        }
        // A first block at 233 with packedSize 100 ends at 233 + 16 + 100 = 349.
        const int64_t end = offset + int64_t{sizeof block} + block.packedSize;
        const bool last = i == Header.NumBlocks - 1;
        const bool sized = last ? block.trueSize >= 1 && block.trueSize <= static_cast<uint32_t>(Header.BlockSize)
                                : block.trueSize == static_cast<uint32_t>(Header.BlockSize);
        // A block that shrank was rewritten in place and keeps naming where the next one lies; the last
        // one always names its own end.
        if (!sized || end > Size || int64_t{block.nextHeaderNo} < end || (last && int64_t{block.nextHeaderNo} != end)) {
            return false;
        }
        // Blocks are appended as they pass, so a false result can leave earlier ones in the array.
        if (Blocks != nullptr) {
            Blocks->AppendItem(block, offset);
        }
        offset = block.nextHeaderNo;
    }
    return true;
}
