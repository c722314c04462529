/*
 * Checks the low-level helpers under the ciphers and hashes: checksums, the byte scrambler, bit
 * and buffer operations, text conversion and wiping. The helpers are called directly, and their
 * results are compared with fixed values, with zlib or with a plain recomputation in the test.
 * Many cases sit at the edges, such as null buffers, sizes that are not a multiple of four, and
 * values with no bit set.
 */
#include "archive/cipher/arc_kit_util.h"

#include "tests/archive_cipher/kit_test_util.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

namespace {

TEST(KitChecksums, PublishedCheckValues)
{
    const char *digits = "123456789";
    EXPECT_EQ(CRC16(0, digits, 9), 0xBB3D);
    // CRC32 neither presets nor inverts its register: the caller starts with all ones and
    // complements the final value.
    EXPECT_EQ(~CRC32(0xFFFFFFFFu, digits, 9), 0xCBF43926u);
}

TEST(KitChecksums, Crc32AgreesWithZlibAndContinuesAcrossCalls)
{
    const std::string data = Filler(1000, 4);
    // Split 0 makes the first call empty, so it must hand the start value on unchanged. The
    // complement is taken only after the last part.
    for (size_t split : {0u, 1u, 333u, 999u}) {
        SCOPED_TRACE(split);
        uint32_t crc = CRC32(0xFFFFFFFFu, data.data(), static_cast<int32_t>(split));
        crc = CRC32(crc, data.data() + split, static_cast<int32_t>(data.size() - split));
        EXPECT_EQ(~crc, crc32(0, reinterpret_cast<const Bytef *>(data.data()), static_cast<uInt>(data.size())));
    }
}

TEST(KitChecksums, NothingToDoReturnsTheStartValue)
{
    EXPECT_EQ(CRC16(0x1234, nullptr, 10), 0x1234);
    EXPECT_EQ(CRC16(0x1234, "a", 0), 0x1234);
    EXPECT_EQ(CRC16(0x1234, "a", -5), 0x1234);
    EXPECT_EQ(CRC32(0xABCDEF01u, nullptr, 3), 0xABCDEF01u);
    EXPECT_EQ(RndXORBuffer(77, nullptr, 4), 77u);
    char b = 5;
    EXPECT_EQ(RndXORBuffer(77, &b, 0), 77u);
    EXPECT_EQ(b, 5);
}

TEST(KitScrambler, EachByteIsTheTopByteOfTheSequenceItPerturbs)
{
    uint8_t buf[3] = {0x00, 0x10, 0xFF};
    uint32_t seed = 1;
    uint8_t expected[3];
    for (int i = 0; i < 3; ++i) {
        // The input byte goes in before the step, so each output depends on all bytes up to its
        // own. With seed 1 and byte 00 the seed becomes 0x08088406 and the output is 08.
        seed ^= buf[i];
        seed = seed * 134775813u + 1u;
        expected[i] = static_cast<uint8_t>(seed >> 24);
    }
    // The final seed is returned, so a caller can carry on with the next buffer.
    EXPECT_EQ(RndXORBuffer(1, buf, 3), seed);
    EXPECT_EQ(Hex(buf, 3), Hex(expected, 3));
}

TEST(KitBits, BitHelpers)
{
    struct Case {
        const char *name;
        uint32_t value;
        uint32_t lsb, msb, one;
    };
    // An index of 0 is ambiguous: it stands for bit 0 and also for "none". OneBit gives an index
    // only if a single bit is set, so 12 (bits 2 and 3) yields 0.
    const Case kCases[] = {{"zero", 0, 0, 0, 0},    {"eight", 8, 3, 3, 3},
                           {"twelve", 12, 2, 3, 0}, {"top", 0x80000000u, 31, 31, 31},
                           {"one", 1, 0, 0, 0},     {"all", 0xFFFFFFFFu, 0, 31, 0}};
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LSBit(c.value), c.lsb);
        EXPECT_EQ(MSBit(c.value), c.msb);
        EXPECT_EQ(OneBit(c.value), c.one);
    }
    EXPECT_EQ(ROL(0x80000001u, 1), 0x00000003u);
    // Rotation counts wrap at 32, so 33 acts as 1.
    EXPECT_EQ(ROR(0x80000001u, 33), 0xC0000000u);
    // Rotation comes before the addition: 1 rotated by 4 is 16, plus 5 is 21. Adding first would
    // give 96.
    EXPECT_EQ(ROLADD(1, 5, 4), 21u);
    EXPECT_EQ(RORSUB(16, 1, 4), 0u);
    EXPECT_EQ(SwapInteger(0x11223344u), 0x44332211u);
    EXPECT_EQ(SwapBits(1), 0x80000000u);
    EXPECT_EQ(SwapBits(0x0000F00Fu), 0xF00F0000u);
}

TEST(KitBuffers, SwapXorAndCompare)
{
    uint8_t words[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The count is in 32-bit words, not bytes, and source and target may be the same buffer.
    SwapIntegerBuffer(words, words, 2);
    EXPECT_EQ(Hex(words, 8), "0403020108070605");

    for (int32_t size : {0, 1, 3, 4, 7, 9}) {
        SCOPED_TRACE(size);
        const std::string a = Filler(16, 1), b = Filler(16, 2);
        std::string inPlace = a;
        XORBuffers(inPlace.data(), b.data(), size, inPlace.data());
        // Runs over all 16 bytes, not just the first size ones, to catch a word-wise write past
        // the end.
        for (int32_t i = 0; i < 16; ++i)
            EXPECT_EQ(inPlace[static_cast<size_t>(i)],
                      i < size ? static_cast<char>(a[static_cast<size_t>(i)] ^ b[static_cast<size_t>(i)])
                               : a[static_cast<size_t>(i)]);
    }

    EXPECT_EQ(MemCompare("", "", 0), 0);
    EXPECT_EQ(MemCompare("abc", "abd", 3), -1);
    // The result is the difference of the first unequal bytes taken as unsigned: 255 - 1 = 254.
    // Signed bytes would give -2.
    EXPECT_EQ(MemCompare("\xFF", "\x01", 1), 254);
    EXPECT_EQ(MemCompare("abc", "abd", 2), 0);
}

TEST(KitText, BytesOfATextAreTheFirstNBytesOfItsUtf16Form)
{
    struct Case {
        const char *name;
        std::u16string text;
        const char *hex;
    };
    const Case kCases[] = {
        {"empty", u"", ""},        {"two_ascii", u"ab", "6100"},  {"four_ascii", u"abcd", "61006200"},
        {"odd", u"abc", "610062"}, {"japanese", u"日本", "E565"}, // U+65E5 little-endian, then nothing of U+672C
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Hex(TextBytes(c.text)), c.hex);
    }
}

TEST(KitText, ShortClassNames)
{
    EXPECT_EQ(GetShortClassName("TCipher_Rijndael"), "Rijndael");
    EXPECT_EQ(GetShortClassName("THash_RipeMD256"), "RipeMD256");
    // Without an underscore nothing is cut off, not even the leading T.
    EXPECT_EQ(GetShortClassName("TProtection"), "TProtection");
    EXPECT_EQ(GetShortClassName(""), "");
}

TEST(KitMisc, WipeLeavesZerosAndTimeHelpersRun)
{
    std::string key = "secret";
    WipeString(key);
    EXPECT_TRUE(key.empty());
    uint8_t buf[4] = {1, 2, 3, 4};
    WipeBytes(buf, 4);
    EXPECT_EQ(Hex(buf, 4), "00000000");
    EXPECT_GT(PerfFreq(), 0.0);
    EXPECT_GT(PerfCounter(), 0.0);
    EXPECT_GE(CPUType(), 3u);
    EXPECT_EQ(Hex(GetTestVector(), 32).size(), 64u);
}

} // namespace
