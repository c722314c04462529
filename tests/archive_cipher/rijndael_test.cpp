#include "archive/cipher/arc_rijndael.h"

#include "archive/cipher/arc_kit_util.h"
#include "tests/archive_cipher/kit_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Exposes the key schedule and single-block rounds for the vector tables.
class RijndaelProbe : public TCipher_Rijndael
{
public:
    using TCipher::User;
    using TCipher_Rijndael::Decode;
    using TCipher_Rijndael::Encode;

    std::string EncodeBlock(std::string block)
    {
        Encode(block.data());
        return block;
    }
    std::string DecodeBlock(std::string block)
    {
        Decode(block.data());
        return block;
    }
    std::string EncWord(int i) { return Hex(User() + 4 * i, 4); }
};

// Runs a test body once per available round implementation (portable, and AES-NI where present).
class RijndaelPaths : public ::testing::TestWithParam<bool>
{
protected:
    void SetUp() override
    {
        if (GetParam() && !RijndaelHardwareAvailable())
            GTEST_SKIP() << "no AES-NI on this processor";
        saved_ = RijndaelHardwareEnabled();
        SetRijndaelHardware(GetParam());
    }
    void TearDown() override { SetRijndaelHardware(saved_); }
    bool saved_ = false;
};

TEST_P(RijndaelPaths, PublishedVectorsAndOwnLongKeyExpansion)
{
    struct Case {
        const char *name;
        const char *key;
        const char *plain;
        const char *cipher; // empty: only the round trip is checked
        int rounds;
    };
    const Case kCases[] = {
        {"fips197_aes128", "000102030405060708090A0B0C0D0E0F", "00112233445566778899AABBCCDDEEFF",
         "69C4E0D86A7B0430D8CDB78070B4C55A", 10},
        {"fips197_aes192", "000102030405060708090A0B0C0D0E0F1011121314151617", "00112233445566778899AABBCCDDEEFF",
         "DDA97CA4864CDFE06EAF70A0EC0D7191", 12},
        {"fips197_appendix_b", "2B7E151628AED2A6ABF7158809CF4F3C", "3243F6A8885A308D313198A2E0370734",
         "3925841D02DC09FBDC118597196A0B32", 10},
        {"long_key_32", "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F",
         "00112233445566778899AABBCCDDEEFF", "", 14},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        RijndaelProbe cipher;
        const std::string key = Bytes(c.key);
        cipher.Init(key.data(), static_cast<int32_t>(key.size()), nullptr);
        EXPECT_EQ(cipher.Rounds(), c.rounds);
        const std::string enc = cipher.EncodeBlock(Bytes(c.plain));
        if (*c.cipher) {
            EXPECT_EQ(Hex(enc), c.cipher);
        }
        EXPECT_EQ(Hex(cipher.DecodeBlock(enc)), c.plain);
    }
}

TEST_P(RijndaelPaths, LongKeyScheduleSharesAes256FirstWordsOnly)
{
    RijndaelProbe cipher;
    const std::string key = Bytes("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
    cipher.Init(key.data(), 32, nullptr);
    // Words 8..11 as in FIPS-197 A.3; word 12 is where this expansion leaves AES-256 (1651A8CD).
    EXPECT_EQ(cipher.EncWord(8), "A573C29F");
    EXPECT_EQ(cipher.EncWord(11), "A572C09C");
    EXPECT_EQ(cipher.EncWord(12), "B3236851");
    // And the AES-256 example of FIPS-197 does not come out.
    EXPECT_NE(Hex(cipher.EncodeBlock(Bytes("00112233445566778899AABBCCDDEEFF"))), "8EA2B7CA516745BFEAFC49904B496089");
}

TEST_P(RijndaelPaths, ShortKeysActAsZeroPadded)
{
    struct Case {
        const char *name;
        size_t size;
        size_t padded;
    };
    const Case kCases[] = {{"empty_as_16", 0, 16},      {"one_as_16", 1, 16},          {"fifteen_as_16", 15, 16},
                           {"seventeen_as_24", 17, 24}, {"twentythree_as_24", 23, 24}, {"twentyfive_as_32", 25, 32},
                           {"thirtyone_as_32", 31, 32}};
    const std::string block = Filler(16, 7);
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        std::string key = Filler(c.size, 3);
        RijndaelProbe shortKey;
        shortKey.Init(key.data(), static_cast<int32_t>(key.size()), nullptr);
        key.resize(c.padded, '\0');
        RijndaelProbe padded;
        padded.Init(key.data(), static_cast<int32_t>(key.size()), nullptr);
        EXPECT_EQ(shortKey.EncodeBlock(block), padded.EncodeBlock(block));
    }
}

TEST_P(RijndaelPaths, MatchesOpenSslAesForShortKeysAndRoundTripsEveryKeySize)
{
    for (size_t keySize = 1; keySize <= 32; ++keySize) {
        for (uint32_t seed = 1; seed <= 8; ++seed) {
            SCOPED_TRACE(keySize * 100 + seed);
            const std::string key = Filler(keySize, seed);
            const std::string block = Filler(16, seed + 1000);
            RijndaelProbe cipher;
            cipher.Init(key.data(), static_cast<int32_t>(keySize), nullptr);
            const std::string enc = cipher.EncodeBlock(block);
            if (keySize == 16 || keySize == 24) {
                EXPECT_EQ(Hex(enc), Hex(AesEcbBlock(key, block)));
            }
            EXPECT_EQ(cipher.DecodeBlock(enc), block);
        }
    }
}

TEST_P(RijndaelPaths, SelfTestHolds) { EXPECT_TRUE(TCipher_Rijndael::Class()->SelfTest()); }

// One keyed cipher shared by every page must code each page as a cipher made for that page alone
// would: the reference is the portable block-by-block road with a fresh cipher per call. With the
// hardware rounds, decoding runs once on the 128-bit rounds and once on the wide ones where present.
TEST_P(RijndaelPaths, RestartedCodingMatchesAFreshCipherPerBuffer)
{
    struct Case {
        const char *name;
        TCipherMode mode;
        int32_t size;
    };
    const Case cases[] = {
        {"cts_tail_only", cmCTS, 5},
        {"cts_one_block", cmCTS, 16},
        {"cts_three_blocks", cmCTS, 48},
        {"cts_four_blocks", cmCTS, 64},
        {"cts_wide_and_rest", cmCTS, 16 * 21 + 9},
        {"cts_page_data", cmCTS, 4064},
        {"cts_odd_page_data", cmCTS, 1000 - 32},
        {"cbc_page_data", cmCBC, 4064},
        {"cbc_wide_and_tail", cmCBC, 16 * 19 + 3},
    };
    const bool hardware = RijndaelHardwareEnabled();
    const bool wideAtStart = RijndaelWideHardwareAvailable();
    auto check = [&](const Case &c) {
        const std::string plain = Filler(static_cast<size_t>(c.size), 9);
        SetRijndaelHardware(false);
        auto reference = TCipher_Rijndael::CreateAnsi("page-key");
        reference->SetMode(c.mode);
        std::string coded = plain;
        reference->EncodeBuffer(coded.data(), coded.data(), c.size);
        SetRijndaelHardware(hardware);

        auto shared = TCipher_Rijndael::CreateAnsi("page-key");
        shared->SetMode(c.mode);
        for (int pass = 0; pass < 2; ++pass) {
            std::string encoded(plain.size(), '\0');
            shared->EncodeRestarted(plain.data(), encoded.data(), c.size);
            EXPECT_EQ(Hex(encoded), Hex(coded)) << "pass " << pass;
            std::string decoded(plain.size(), '\0');
            shared->DecodeRestarted(coded.data(), decoded.data(), c.size);
            EXPECT_EQ(decoded, plain) << "pass " << pass;
            std::string inPlace = coded;
            shared->DecodeRestarted(inPlace.data(), inPlace.data(), c.size);
            EXPECT_EQ(inPlace, plain) << "pass " << pass;
        }
    };
    for (const bool wide : {false, true}) {
        if (wide && !(hardware && wideAtStart))
            continue;
        SetRijndaelWideHardware(wide);
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (wide ? ", wide rounds" : ""));
            check(c);
        }
    }
    SetRijndaelWideHardware(wideAtStart);
}

// Pages are enciphered several side by side on the hardware rounds; every page must come out as it does
// alone, whatever the count (lanes full, partial, more than one round of them), the size (tail only,
// whole blocks, blocks and a tail) and where each buffer starts, and nothing beside a buffer may change.
TEST_P(RijndaelPaths, SideBySideCodingMatchesOneByOne)
{
    struct Case {
        const char *name;
        TCipherMode mode;
        int32_t size;
        int32_t count;
        size_t misalign; // bytes each buffer starts past a 16-byte boundary, growing by one per buffer
    };
    const Case cases[] = {
        {"one_page", cmCTS, 4064, 1, 0},
        {"two_pages", cmCTS, 4064, 2, 0},
        {"lanes_less_one", cmCTS, 4064, 7, 0},
        {"lanes_full", cmCTS, 4064, 8, 0},
        {"lanes_and_one", cmCTS, 4064, 9, 0},
        {"many_pages_unaligned", cmCTS, 4064, 21, 1},
        {"odd_page_data_tail", cmCTS, 1000 - 32, 11, 3},
        {"tail_only", cmCTS, 5, 9, 0},
        {"one_block", cmCTS, 16, 10, 5},
        {"blocks_and_tail", cmCTS, 16 * 3 + 7, 17, 2},
        {"cbc_pages", cmCBC, 4064, 9, 0},
        {"cbc_blocks_and_tail", cmCBC, 16 * 19 + 3, 12, 7},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto cipher = TCipher_Rijndael::CreateAnsi("page-key");
        cipher->SetMode(c.mode);
        constexpr size_t kGuard = 32;
        std::vector<std::string> expected;
        std::vector<std::string> regions;
        for (int32_t i = 0; i < c.count; ++i) {
            const std::string plain = Filler(static_cast<size_t>(c.size), static_cast<uint8_t>(11 + i));
            std::string one(plain.size(), '\0');
            cipher->EncodeRestarted(plain.data(), one.data(), c.size);
            expected.push_back(one);
            const size_t lead = kGuard + (c.misalign * static_cast<size_t>(i)) % 16;
            regions.push_back(std::string(lead, '\x5c') + plain + std::string(kGuard, '\x5c'));
        }
        std::vector<uint8_t *> buffers;
        for (int32_t i = 0; i < c.count; ++i) {
            const size_t lead = kGuard + (c.misalign * static_cast<size_t>(i)) % 16;
            buffers.push_back(reinterpret_cast<uint8_t *>(regions[static_cast<size_t>(i)].data()) + lead);
        }
        cipher->EncodeRestartedEach(buffers.data(), c.count, c.size);
        for (int32_t i = 0; i < c.count; ++i) {
            const std::string &region = regions[static_cast<size_t>(i)];
            const size_t lead = kGuard + (c.misalign * static_cast<size_t>(i)) % 16;
            EXPECT_EQ(Hex(region.substr(lead, static_cast<size_t>(c.size))), Hex(expected[static_cast<size_t>(i)]))
                << "buffer " << i;
            EXPECT_EQ(region.substr(0, lead), std::string(lead, '\x5c')) << "before buffer " << i;
            EXPECT_EQ(region.substr(lead + static_cast<size_t>(c.size)), std::string(kGuard, '\x5c'))
                << "after buffer " << i;
        }
    }
}

TEST(RijndaelRestarted, UnkeyedCipherRefusesWithCodeThree)
{
    TCipher_Rijndael cipher;
    uint8_t block[16] = {};
    try {
        cipher.DecodeRestarted(block, block, 16);
        ADD_FAILURE() << "not raised";
    } catch (const ECipherException &e) {
        EXPECT_EQ(e.ErrorCode, errNotInitialized);
    }
}

INSTANTIATE_TEST_SUITE_P(Rounds, RijndaelPaths, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &p) { return p.param ? "aesni" : "portable"; });

TEST(RijndaelHardware, BothPathsAgreeOnTheArchiveRoad)
{
    if (!RijndaelHardwareAvailable())
        GTEST_SKIP() << "no AES-NI on this processor";
    const bool saved = RijndaelHardwareEnabled();
    std::string outputs[2];
    for (int hw = 0; hw < 2; ++hw) {
        SetRijndaelHardware(hw == 1);
        auto cipher = TCipher_Rijndael::CreateAnsi("page-key");
        std::string page = Filler(4096 + 7, 5);
        cipher->EncodeBuffer(page.data(), page.data(), static_cast<int32_t>(page.size()));
        outputs[hw] = page;
    }
    SetRijndaelHardware(saved);
    EXPECT_EQ(outputs[0], outputs[1]);
}

// The hardware decoding takes many blocks at once and ends with a group only partly filled: every key
// length, both chaining modes, lengths on and around the group sizes, and places in memory that are
// not aligned, must give what the portable rounds give, block by block. The bytes around the
// destination must stay untouched, and a chain continued in a second call must go on where the first
// one ended, also when that ended in a partly filled group.
TEST(RijndaelHardware, ManyBlocksAtOnceDecodeAsThePortableRounds)
{
    if (!RijndaelHardwareAvailable())
        GTEST_SKIP() << "no AES-NI on this processor";
    struct Length {
        const char *name;
        int32_t size;
    };
    const Length lengths[] = {
        {"one_block", 16},
        {"tail_only", 9},
        {"seven_blocks", 16 * 7},
        {"eight_blocks", 16 * 8},
        {"fifteen_blocks_and_tail", 16 * 15 + 5},
        {"sixteen_blocks", 16 * 16},
        {"seventeen_blocks", 16 * 17},
        {"thirty_three_blocks_and_tail", 16 * 33 + 1},
        {"page_data", 4064},
        {"page", 4096},
        {"long", 16 * 1000 + 11},
    };
    struct Place {
        const char *name;
        size_t source; // offset of the source in its buffer
        size_t dest;   // offset of the destination; in place when inPlace
        bool inPlace;
    };
    const Place places[] = {
        {"aligned", 0, 0, false},      {"both_16", 16, 16, false},   {"odd_apart", 3, 40, false},
        {"in_place_16", 16, 16, true}, {"in_place_odd", 5, 5, true},
    };
    const bool hardwareAtStart = RijndaelHardwareEnabled();
    const bool wideAtStart = RijndaelWideHardwareAvailable();
    constexpr size_t kGuard = 80;
    const std::string key = Filler(32, 77);

    auto keyed = [&](bool hardware, int32_t keySize, TCipherMode mode) {
        SetRijndaelHardware(hardware);
        auto cipher = std::make_unique<TCipher_Rijndael>();
        cipher->Init(key.data(), keySize, nullptr);
        cipher->SetMode(mode);
        return cipher;
    };
    for (const bool wide : {false, true}) {
        if (wide && !wideAtStart)
            continue;
        SetRijndaelWideHardware(wide);
        for (const int32_t keySize : {16, 24, 32}) {
            for (const TCipherMode mode : {cmCTS, cmCBC}) {
                for (const auto &l : lengths) {
                    SCOPED_TRACE(std::string(wide ? "wide" : "aesni") + ", key " + std::to_string(keySize) +
                                 (mode == cmCBC ? ", cbc, " : ", cts, ") + l.name);
                    const std::string plain = Filler(static_cast<size_t>(l.size), 3 + keySize);
                    std::string coded = plain;
                    keyed(false, keySize, mode)->EncodeBuffer(coded.data(), coded.data(), l.size);
                    const auto hardware = keyed(true, keySize, mode);
                    for (const auto &p : places) {
                        SCOPED_TRACE(p.name);
                        std::string source(kGuard + p.source + coded.size() + kGuard, '\xA5');
                        std::string dest = source;
                        std::string &target = p.inPlace ? source : dest;
                        const size_t at = kGuard + (p.inPlace ? p.source : p.dest);
                        std::memcpy(source.data() + kGuard + p.source, coded.data(), coded.size());
                        const std::string untouched = target;

                        hardware->DecodeRestarted(source.data() + kGuard + p.source, target.data() + at, l.size);
                        EXPECT_EQ(Hex(target.substr(at, plain.size())), Hex(plain));
                        EXPECT_EQ(target.substr(0, at), untouched.substr(0, at));
                        EXPECT_EQ(target.substr(at + plain.size()), untouched.substr(at + plain.size()));
                    }
                    // One chain over two calls, the first ending after a few blocks or a group and a few.
                    for (const int32_t firstBlocks : {5, 21}) {
                        if (16 * firstBlocks >= l.size)
                            continue;
                        hardware->Done();
                        std::string decoded = coded;
                        hardware->DecodeBuffer(decoded.data(), decoded.data(), 16 * firstBlocks);
                        hardware->DecodeBuffer(decoded.data() + 16 * firstBlocks, decoded.data() + 16 * firstBlocks,
                                               l.size - 16 * firstBlocks);
                        EXPECT_EQ(Hex(decoded), Hex(plain)) << "first call " << firstBlocks << " blocks";
                    }
                }
            }
        }
    }
    SetRijndaelWideHardware(wideAtStart);
    SetRijndaelHardware(hardwareAtStart);
}

} // namespace
