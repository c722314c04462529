/*
 * These tests pin down what the random generators produce and how they save their state. Two
 * generators given the same seed text and size are run side by side, so most checks compare output
 * streams instead of fixed bytes. Saved state is tested as Base64 text, which the tests decode
 * into a binary record, damage on purpose and encode again, and as a stream or file with a short
 * header. Drawing bytes moves a generator on, so each comparison needs both sides to have drawn
 * equally much beforehand.
 */
#include "archive/cipher/arc_rng.h"

#include "archive/cipher/arc_kit_util.h"
#include "archive/cipher/arc_rijndael.h"
#include "archive/cipher/arc_string_format.h"
#include "tests/archive_cipher/kit_test_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <unistd.h>

namespace {

// Takes the generator by reference, so successive calls continue one sequence and a derived
// generator is not sliced down to its base.
std::string Take(TRandom &rng, int n)
{
    std::string out(static_cast<size_t>(n), '\0');
    rng.Buffer(out.data(), n);
    return out;
}

// A request of zero, below zero or under the smallest register gives the default of 128 bits.
// Other requests are rounded down to a listed size: 100 becomes 96, 127 becomes 120, and 5000 is
// capped at 2032.
TEST(RandomLFSR, SizesComeFromTheRegisterTable)
{
    struct Case {
        const char *name;
        int32_t requested;
        int32_t bits;
    };
    const Case kCases[] = {{"zero_default", 0, 128},    {"negative_default", -5, 128}, {"below_table", 20, 128},
                           {"between", 100, 96},        {"exact_small", 32, 32},       {"exact_large", 2032, 2032},
                           {"above_table", 5000, 2032}, {"just_below", 127, 120}};
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        TRandom_LFSR rng(u"", c.requested);
        EXPECT_EQ(rng.Size(), c.bits);
        // The register length shows in the state record: last = bits / 8 - 1.
        const std::string rec = FormatToStr(rng.GetState(), fmtMIME64);
        ASSERT_EQ(rec.size(), 2u + 4 + 272 + 4);
        // The last index is one byte in the part of the record that starts at offset 6: 15 for 128
        // bits and 253 for 2032, so the largest register still fits.
        EXPECT_EQ(static_cast<uint8_t>(rec[6 + 268]), c.bits / 8 - 1);
    }
}

TEST(RandomLFSR, SameSeedSameSequenceAndBufferFillsFromTheEnd)
{
    for (int32_t size : {32, 128, 2032}) {
        SCOPED_TRACE(size);
        TRandom_LFSR a(u"seed text", size), b(u"seed text", size), c(u"other", size);
        const std::string sa = Take(a, 1000);
        EXPECT_EQ(sa, Take(b, 1000));
        EXPECT_NE(sa, Take(c, 1000));
        // Count is in bytes drawn, not in calls.
        EXPECT_EQ(a.Count(), 1000);

        TRandom_LFSR one(u"seed text", size), four(u"seed text", size);
        std::string singles;
        for (int i = 0; i < 4; ++i)
            singles += Take(one, 1);
        const std::string block = Take(four, 4);
        // The first byte generated lands in block[3] and the fourth in block[0], so the single
        // draws have to be reversed before they match. Splitting one request into several
        // therefore changes the order of the bytes.
        EXPECT_EQ(block, std::string(singles.rbegin(), singles.rend()));
    }
}

TEST(RandomLFSR, RegisterDoesNotFallIntoAShortCycle)
{
    // Every register size: the output must not repeat with a short period.
    for (int32_t size : {32, 40, 64, 128, 304, 2032}) {
        SCOPED_TRACE(size);
        TRandom_LFSR rng(u"x", size);
        const std::string head = Take(rng, 64);
        const std::string rest = Take(rng, 200000);
        // Both blocks are filled from the end, so a repeated run would read the same way in each.
        // The search covers every offset, which also catches a period that is not a multiple of
        // 64.
        EXPECT_EQ(rest.find(head), std::string::npos);
    }
}

TEST(RandomBase, LinearCongruentialOutputFromTheSeedBytes)
{
    TRandom rng(u"", 0);
    EXPECT_EQ(rng.Size(), 32);
    const uint8_t seed[5] = {1, 2, 3, 4, 5};
    // The fifth byte wraps round to the first position, 1 + 5 = 6, which makes the state
    // 0x04030206.
    rng.Seed(seed, 5); // bytes added into the little-endian state: 06 02 03 04
    // Zeros XORed with the generator's output leave the bare output.
    uint8_t expected[3] = {0, 0, 0};
    RndXORBuffer(0x04030206u, expected, 3);
    EXPECT_EQ(Hex(Take(rng, 3)), Hex(expected, 3));
    // Without a buffer the state returns to BasicSeed.
    rng.Seed(nullptr, 0);
    uint8_t basic[2] = {0, 0};
    // BasicSeed was not changed on this generator, so it still equals DefaultSeed.
    RndXORBuffer(DefaultSeed, basic, 2);
    EXPECT_EQ(Hex(Take(rng, 2)), Hex(basic, 2));
}

// A positive argument gives 0 up to and including that value; a negative one gives the range on
// both sides of zero.
TEST(RandomInt, RangesAndCount)
{
    TRandom_LFSR rng(u"ints", 128);
    for (int i = 0; i < 500; ++i) {
        const int32_t up = rng.Int(10);
        EXPECT_GE(up, 0);
        EXPECT_LE(up, 10);
        const int32_t both = rng.Int(-10);
        EXPECT_GE(both, -10);
        EXPECT_LE(both, 10);
    }
    // 500 rounds of two calls make 1000 calls, and each ranged call uses up 8 bytes.
    EXPECT_EQ(rng.Count(), 1000 * 8);
    TRandom_LFSR raw(u"ints", 128), twin(u"ints", 128);
    const std::string bytes = Take(twin, 4);
    // Int(0) applies no range: it returns the next 4 bytes as a little-endian number, which may be
    // negative. The top byte is widened to unsigned before the shift so that it cannot run into
    // the sign bit.
    EXPECT_EQ(raw.Int(0),
              static_cast<int32_t>(static_cast<uint8_t>(bytes[0]) | static_cast<uint8_t>(bytes[1]) << 8 |
                                   static_cast<uint8_t>(bytes[2]) << 16 |
                                   static_cast<uint32_t>(static_cast<uint8_t>(bytes[3])) << 24));
}

// The restored generator takes over register size, count and basic seed as well as the sequence,
// so the target is built with a different size and seed to show that each is replaced.
TEST(RandomState, RestoresIntoAGeneratorOfTheSameClass)
{
    TRandom_LFSR a(u"state", 2032);
    a.SetBasicSeed(0x12345678u);
    Take(a, 777);
    const std::string state = a.GetState();
    TRandom_LFSR b(u"something else", 64);
    b.SetState(state);
    EXPECT_EQ(b.Size(), 2032);
    EXPECT_EQ(b.Count(), a.Count());
    EXPECT_EQ(b.BasicSeed(), 0x12345678u);
    EXPECT_EQ(Take(b, 500), Take(a, 500));

    TRandom base(u"base", 32);
    Take(base, 10);
    TRandom base2;
    base2.SetState(base.GetState());
    EXPECT_EQ(base2.Count(), 10);
    EXPECT_EQ(Take(base2, 50), Take(base, 50));
}

// Turns a binary record back into state text. The record ends with a two-byte check, low byte
// first, and two flag bytes. For the 282-byte record the check covers bytes 0 to 277 and is stored
// at 278 and 279. With fixCheck it is recomputed, so a changed field gets past the check and has
// to be refused on its own value.
std::string Reencode(std::string rec, bool fixCheck)
{
    if (fixCheck) {
        const size_t body = rec.size() - 2;
        const uint16_t check = static_cast<uint16_t>(~CRC16(0xFFFF, rec.data(), static_cast<int32_t>(body - 2)));
        rec[body - 2] = static_cast<char>(check);
        rec[body - 1] = static_cast<char>(check >> 8);
    }
    return StrToFormat(rec, fmtMIME64);
}

TEST(RandomState, DamagedOrForeignRecordsAreRefusedBeforeAnythingChanges)
{
    TRandom_LFSR source(u"src", 128);
    const std::string rec = FormatToStr(source.GetState(), fmtMIME64);
    std::string byteChanged = rec;
    byteChanged[10] = static_cast<char>(byteChanged[10] ^ 1);
    std::string badFlags = rec;
    // The flags lie behind the bytes the check covers, so this record is refused for the flag
    // value even though its check still matches.
    badFlags[badFlags.size() - 1] = 2;
    std::string pointerOutside = rec;
    pointerOutside[6 + 264] = static_cast<char>(200); // FPtr beyond the 16-byte register
    std::string unknownSize = rec;
    // The low byte of the size field: 128 becomes 33, which no register has.
    unknownSize[2] = 33;

    struct Case {
        const char *name;
        std::string state;
        const char *message;
    };
    const Case kCases[] = {
        {"byte_changed", Reencode(byteChanged, false), "Invalid Random Data detected."},
        {"flags_outside", Reencode(badFlags, false), "Invalid Random Data detected."},
        {"too_short", StrToFormat(std::string("\x00\x01", 2), fmtMIME64), "Invalid Random Data detected."},
        {"pointer_outside_register", Reencode(pointerOutside, true), "Invalid Random Data detected."},
        {"size_not_in_table", Reencode(unknownSize, true), "Invalid Random Data detected."},
        {"other_class", TRandom(u"x", 32).GetState(), "Invalid Random Data detected."},
        {"protected_without_protection",
         TRandom_LFSR(u"p", 128, false, TCipher_Rijndael::Create(u"k").release()).GetState(),
         "Random Data are protected."},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        TRandom_LFSR target(u"target", 64);
        try {
            target.SetState(c.state);
            ADD_FAILURE() << "no exception";
        } catch (const ERandom &e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        // Size and count still being those of the fresh target shows that the refusal came before
        // anything was taken over.
        EXPECT_EQ(target.Size(), 64);
        EXPECT_EQ(target.Count(), 0);
    }
}

TEST(RandomState, ProtectedStateNeedsTheSameProtection)
{
    TRandom_LFSR a(u"a", 128, false, TCipher_Rijndael::Create(u"state key").release());
    Take(a, 33);
    const std::string state = a.GetState();
    // Only the Base64 layer is removed here. The flags stay readable in a protected state, which
    // is how a generator without protection can tell the two kinds apart.
    const std::string rec = FormatToStr(state, fmtMIME64);
    EXPECT_EQ(static_cast<uint8_t>(rec[rec.size() - 2]), 0x01); // flags 0101
    EXPECT_EQ(static_cast<uint8_t>(rec[rec.size() - 1]), 0x01);
    TRandom_LFSR b(u"b", 64, false, TCipher_Rijndael::Create(u"state key").release());
    b.SetState(state);
    EXPECT_EQ(b.Count(), 33);
    TRandom_LFSR wrong(u"b", 64, false, TCipher_Rijndael::Create(u"other key").release());
    EXPECT_THROW(wrong.SetState(state), ERandom);
}

// The text is a four-character class mark, four hex digits of length, a line break, and then the
// state in lines of 64 characters.
TEST(RandomStateFile, FormatAndClassCheck)
{
    TRandom_LFSR a(u"file", 2032);
    Take(a, 5);
    TMemoryStream stream;
    a.SaveToStream(stream);
    const std::string text(reinterpret_cast<const char *>(stream.Memory()), static_cast<size_t>(stream.GetSize()));
    ASSERT_GT(text.size(), 10u);
    EXPECT_EQ(text.substr(0, 4), "LFSR");
    const size_t length = std::stoul(text.substr(4, 4), nullptr, 16);
    EXPECT_EQ(text.substr(8, 2), "\r\n");
    // The length counts what follows the 10 header bytes, line breaks included.
    EXPECT_EQ(text.size(), 10 + length);
    EXPECT_EQ(text.substr(10 + 64, 2), "\r\n");

    TRandom_LFSR b;
    // Writing leaves the position at the end, so the stream is rewound before each load.
    stream.SetPosition(0);
    b.LoadFromStream(stream);
    EXPECT_EQ(Take(b, 100), Take(a, 100));

    TRandom other;
    stream.SetPosition(0);
    EXPECT_THROW(other.LoadFromStream(stream), EAbort);

    // The process id keeps test processes that run at the same time from sharing a file.
    const std::string path = ::testing::TempDir() + "arccipher_rng_" + std::to_string(getpid());
    TRandom base(u"base", 32);
    base.SaveToFile(path);
    TRandom base2;
    base2.LoadFromFile(path);
    EXPECT_EQ(Take(base2, 20), Take(base, 20));
    std::remove(path.c_str());
}

TEST(RandomChain, PasswordSeededGeneratorIsAKeystream)
{
    const std::string plain = Filler(10000, 31);
    std::string data = plain;
    TRandom_LFSR(u"stream pw", 128).CodeBuffer(data.data(), 10000, paEncode);
    EXPECT_NE(data, plain);
    // Coding uses up generator output, so decoding needs a new generator with the same password,
    // starting at the beginning of the sequence.
    TRandom_LFSR(u"stream pw", 128).CodeBuffer(data.data(), 10000, paDecode);
    EXPECT_EQ(data, plain);
    TRandom_LFSR calc(u"stream pw", 128);
    // paCalc leaves the buffer as it was.
    calc.CodeBuffer(data.data(), 10000, paCalc);
    EXPECT_EQ(data, plain);
}

TEST(RandomSeed, ClockSeedingDiffers)
{
    TRandom_LFSR a(u"", 2032, true), b(u"", 2032, true);
    EXPECT_NE(Take(a, 32), Take(b, 32));
    TRandom_LFSR keyGen(std::u16string(100, u'x'), 2032, false);
    // With no buffer, size -1 gives a new start on each call, while size 0 in the base class test
    // returns to a fixed one. The password is the same throughout, so the difference can only come
    // from reseeding.
    keyGen.Seed(nullptr, -1);
    const std::string k1 = Take(keyGen, 32);
    keyGen.Seed(nullptr, -1);
    EXPECT_NE(Take(keyGen, 32), k1);
}

TEST(RandomGlobal, SharedGeneratorIsMadeOnce)
{
    TRandom *rnd = RND();
    EXPECT_EQ(RND(), rnd);
    EXPECT_EQ(rnd->Size(), 128);
    // Still one after two calls, so RND() hands out the pointer without adding a reference for the
    // caller.
    EXPECT_EQ(rnd->RefCount(), 1);
    EXPECT_STREQ(rnd->ClassName(), "TRandom_LFSR");
}

} // namespace
