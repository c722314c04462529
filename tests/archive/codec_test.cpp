/*
 * Pins down the archive codec layer at its edges: which block size a compression level maps to,
 * how the buffer functions treat a plain stored copy against every other level tried, and how the
 * zlib and bzip2 entry points refuse work. The buffer functions report refusal by returning false,
 * while the codec wrappers raise exceptions and the raw zlib calls return status codes. Within a
 * test, calls share the same output buffer and size, so the values set between calls are part of
 * what is checked.
 */
#include "archive/codecs/bzip2_codec.h"
#include "archive/codecs/compression_levels.h"
#include "archive/codecs/zlib_codec.h"
#include "tests/archive/archive_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace {

TEST(CompressionLevels, BlockSizePerLevel)
{
    struct Case {
        const char *name;
        // A raw byte rather than the enum, so that the table can also hold values with no named
        // level, such as 10 and 255.
        uint8_t level;
        int32_t size;
    };
    // Fastest gives 512 KiB, normal 1 MiB and max 1.5 MiB in each family; arcNone and the
    // out-of-range bytes get the normal size.
    const Case kCases[] = {
        {"arcNone", arcNone, 1048576},      {"zlibFastest", zlibFastest, 524288}, {"zlibNormal", zlibNormal, 1048576},
        {"ppmNormal", ppmNormal, 1048576},  {"ppmMax", ppmMax, 1572864},          {"zlibMax", zlibMax, 1572864},
        {"ppmFastest", ppmFastest, 524288}, {"bzipFastest", bzipFastest, 524288}, {"bzipNormal", bzipNormal, 1048576},
        {"bzipMax", bzipMax, 1572864},      {"above_nine", 10, 1048576},          {"top_byte", 255, 1048576},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ArcInternalGetBlockSize(static_cast<TArcCompressionLevel1>(c.level)), c.size);
    }
}

TEST(CompressionLevels, OnlyArcNoneStoresAPlainCopy)
{
    const char data[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    std::unique_ptr<uint8_t[]> out;
    // 77 is a marker that tells an untouched size from a written 0 or 10.
    int32_t outSize = 77;
    EXPECT_FALSE(ArcInternalCompressBuffer(data, 0, out, outSize, arcNone));
    EXPECT_EQ(outSize, 77); // untouched for an empty input

    ASSERT_TRUE(ArcInternalCompressBuffer(data, 10, out, outSize, arcNone));
    ASSERT_EQ(outSize, 10);
    EXPECT_EQ(std::memcmp(out.get(), data, 10), 0);
    // The result must be a buffer of its own: out frees what it holds, and data is an array on the
    // stack.
    EXPECT_NE(static_cast<const void *>(out.get()), static_cast<const void *>(data));

    for (const auto level : {zlibNormal, bzipMax, ppmFastest}) {
        SCOPED_TRACE(static_cast<int>(level));
        // Set again on each pass, or the 0 left by the previous level would hide a refusal that
        // forgot to clear the size.
        outSize = 77;
        EXPECT_FALSE(ArcInternalCompressBuffer(data, 10, out, outSize, level));
        EXPECT_EQ(outSize, 0);
    }

    // The size goes in as the expected length and comes out as the real one; an expected length of
    // 0 is refused even with 10 bytes stored.
    outSize = 0;
    EXPECT_FALSE(ArcInternalDecompressBuffer(data, 10, out, outSize, arcNone));
    outSize = 5; // the expected size is not compared with what is stored
    ASSERT_TRUE(ArcInternalDecompressBuffer(data, 10, out, outSize, arcNone));
    EXPECT_EQ(outSize, 10);
    EXPECT_EQ(std::memcmp(out.get(), data, 10), 0);
    // A nonzero expected size leaves the level as the only reason to refuse.
    outSize = 10;
    EXPECT_FALSE(ArcInternalDecompressBuffer(data, 10, out, outSize, zlibFastest));
}

TEST(DisabledCodecs, ZlibEntryPointsFail)
{
    using namespace arc_zlib;
    std::unique_ptr<uint8_t[]> out;
    int32_t size = 0;
    const char in[4] = {1, 2, 3, 4};
    EXPECT_EQ(MessageOf<ECompressionError>([&] { ZLIBCompressBuf(in, 4, out, size, 6); }),
              "ZLib compression is disabled in this Sparrowhill 12 compatibility build. Use arcNone or restore "
              "rebuilt zlib object/library files.");
    EXPECT_EQ(MessageOf<EDecompressionError>([&] { ZLIBDecompressBuf(in, 4, 16, out, size); }),
              "ZLib decompression is disabled in this Sparrowhill 12 compatibility build. Use arcNone or restore "
              "rebuilt zlib object/library files.");
    // Nonnegative codes come back unchanged, while the negative ones below raise.
    EXPECT_EQ(CCheck(0), 0);
    EXPECT_EQ(DCheck(3), 3);
    EXPECT_EQ(MessageOf<ECompressionError>([] { CCheck(-1); }),
              "ZLib compression is disabled in this Sparrowhill 12 compatibility build.");
    EXPECT_EQ(MessageOf<EDecompressionError>([] { DCheck(-3); }),
              "ZLib decompression is disabled in this Sparrowhill 12 compatibility build.");

    TZStreamRec stream{};
    // A nonzero count shows at the end whether a refused call consumed input.
    stream.avail_in = 4;
    EXPECT_EQ(deflateInit_(stream, 6, "1.2.3", sizeof stream), -2);
    EXPECT_EQ(deflateInit2_(stream, 6, 8, 15, 8, 0, "1.2.3", sizeof stream), -2);
    EXPECT_EQ(deflate(stream, 0), -2);
    EXPECT_EQ(inflateInit_(stream, "1.2.3", sizeof stream), -2);
    EXPECT_EQ(inflate(stream, 0), -2);
    EXPECT_EQ(inflateReset(stream), -2);
    // Ending a stream whose init was refused still succeeds, so cleanup code needs no special
    // case.
    EXPECT_EQ(deflateEnd(stream), 0);
    EXPECT_EQ(inflateEnd(stream), 0);
    EXPECT_EQ(stream.avail_in, 4u); // untouched

    EXPECT_EQ(adler32(1, "Wikipedia", 9), 0x11E60398u);
    // The checksum works despite the disabled codec and can be chained: the sum of "Wiki" seeds
    // "pedia". The low half is 1 plus the byte values, 1 + 919 = 920 = 0x398.
    EXPECT_EQ(adler32(adler32(1, "Wiki", 4), "pedia", 5), 0x11E60398u);
}

TEST(DisabledCodecs, Bzip2EntryPointsFail)
{
    using namespace arc_bzip2;
    std::unique_ptr<uint8_t[]> out;
    int32_t size = 0;
    EXPECT_EQ(MessageOf<EBZCompressionError>([&] { BZCompressBuf("x", 1, out, size); }),
              "BZip2 compression is disabled in this Sparrowhill 12 compatibility build. Use arcNone or restore "
              "rebuilt bzip2 object/library files.");
    EXPECT_EQ(MessageOf<EBZDecompressionError>([&] { BZDecompressBuf("x", 1, 9, out, size); }),
              "BZip2 decompression is disabled in this Sparrowhill 12 compatibility build. Use arcNone or restore "
              "rebuilt bzip2 object/library files.");
    // Declared outside the lambdas so it outlives both failed constructions and can show that
    // neither wrote a byte to it.
    TMemoryStream underlying;
    EXPECT_EQ(MessageOf<EBZCompressionError>([&] { TBZCompressionStream s(TBlockSize100k::bs9, underlying); }),
              "BZip2 compression is disabled in this Sparrowhill 12 compatibility build.");
    EXPECT_EQ(MessageOf<EBZDecompressionError>([&] { TBZDecompressionStream s(underlying); }),
              "BZip2 decompression is disabled in this Sparrowhill 12 compatibility build.");
    EXPECT_EQ(underlying.GetSize(), 0);
}

} // namespace
