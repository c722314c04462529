/*
 * Checks the hash classes against fixed digests, against OpenSSL and zlib, and against themselves.
 * Input takes two routes: the one-shot calls on a class object, such as the CalcBuffer wrapped by
 * Digest, and an instance driven through Init, Calc, Done and DigestStr in that order. Further
 * tests chain a TMAC or a second hash behind an instance, or use a hash as a coder through
 * CodeBuffer. The self-test flag, the class registry and the default class outlive a single test,
 * so a test that changes them affects those that run after it.
 */
#include "archive/cipher/arc_hash.h"

#include "archive/cipher/arc_kit_util.h"
#include "tests/archive_cipher/kit_test_util.h"

#include <gtest/gtest.h>
#include <openssl/md4.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <unistd.h>

namespace {

// The comparison is exact, so expected digests must be written in upper-case hex. The length is
// narrowed to int32_t, which limits input to less than 2 GiB.
std::string Digest(THashClass cls, std::string_view data)
{
    return cls->CalcBuffer(data.data(), static_cast<int32_t>(data.size()), nullptr, fmtHEX);
}

TEST(HashVectors, MD4)
{
    struct Case {
        const char *name;
        std::string input;
        const char *digest;
    };
    // MD4 works on 64-byte blocks and appends at least 9 bytes, a marker and the length. The
    // 62-character case has no room for them, so its padding spills into a second block; the
    // 80-character case fills one block and carries 16 bytes into the next.
    const Case kCases[] = {
        {"empty", "", "31D6CFE0D16AE931B73C59D7E0C089C0"},
        {"a", "a", "BDE52CB31DE33E46245E05FBDBD6FB24"},
        {"abc", "abc", "A448017AAF21D8525FC10AE87AA6729D"},
        {"message_digest", "message digest", "D9130A8164549FE818874806E1C7014B"},
        {"alphabet", "abcdefghijklmnopqrstuvwxyz", "D79E1C308AA5BBCDEEA8ED63DF412DA9"},
        {"alnum", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "043F8582F241DB351CE627E153E7F0E4"},
        {"digits_80", "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "E33B4DDC9C38F2199C3E7B164FCC0536"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Digest(THash_MD4::Class(), c.input), c.digest);
    }
}

TEST(HashVectors, RipeMD256)
{
    struct Case {
        const char *name;
        std::string input;
        const char *digest;
    };
    const Case kCases[] = {
        {"empty", "", "02BA4C4E5F8ECD1877FC52D64D30E37A2D9774FB1E5D026380AE0168E3C5522D"},
        {"abc", "abc", "AFBD6E228B9D8CBBCEF5CA2D03E6DBA10AC0BC7DCBE4680E1E42D2E975459B65"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Digest(THash_RipeMD256::Class(), c.input), c.digest);
    }
}

TEST(HashVectors, Checksums)
{
    struct Case {
        const char *name;
        THashClass cls;
        std::string input;
        const char *digest; // little-endian bytes
    };
    // Digests show the result's bytes lowest first: the CRC-32 of the nine digits is 0xCBF43926,
    // which reads 26 39 F4 CB.
    const Case kCases[] = {
        {"crc32_digits", THash_CRC32::Class(), "123456789", "2639F4CB"},
        {"crc32_empty", THash_CRC32::Class(), "", "00000000"},
        {"xor32_even", THash_XOR32::Class(), Bytes("01020304"), "23440000"},
        {"xor32_odd_reads_first_two_together", THash_XOR32::Class(), Bytes("010203"), "22430000"},
        {"xor32_single_byte", THash_XOR32::Class(), Bytes("7F"), "7F000000"},
        {"xor32_empty", THash_XOR32::Class(), "", "00000000"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Digest(c.cls, c.input), c.digest);
    }
}

TEST(HashVectors, OraclesForLongInputs)
{
    // Lengths sit on both sides of the padding limits: 55 + 9 = 64 just fits one block and 56
    // needs a second, while 119 + 9 = 128 just fits two and 120 needs a third.
    for (size_t len : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 1000u, 5000u}) {
        SCOPED_TRACE(len);
        const std::string data = Filler(len, static_cast<uint32_t>(len));
        unsigned char md4[16];
        MD4(reinterpret_cast<const unsigned char *>(data.data()), len, md4);
        EXPECT_EQ(Digest(THash_MD4::Class(), data), Hex(md4, 16));
        // Stored in a uint32_t because zlib's return type may be wider, and Hex has to read
        // exactly the four bytes of the value.
        const uint32_t crc = crc32(0, reinterpret_cast<const Bytef *>(data.data()), static_cast<uInt>(len));
        EXPECT_EQ(Digest(THash_CRC32::Class(), data), Hex(&crc, 4));
    }
}

TEST(HashCalc, AnySplitOfTheInputGivesTheSameDigest)
{
    // 300 bytes make four 64-byte blocks and a 44-byte tail, so Done has a partial block to
    // finish. THash_XOR32 is not in the list: nothing here promises that its result is independent
    // of the split.
    const std::string data = Filler(300, 17);
    for (THashClass cls : {THash_MD4::Class(), THash_RipeMD256::Class(), THash_CRC32::Class()}) {
        SCOPED_TRACE(cls->ClassName);
        const std::string whole = Digest(cls, data);
        // 63 and 65 shift the block boundary a little further with each call, 64 hits it exactly,
        // and 130 spans two blocks and leaves 2 bytes over.
        for (int piece : {1, 7, 63, 64, 65, 130}) {
            auto hash = cls->Create();
            hash->Init();
            // The last piece is cut to what is left: with pieces of 7, 42 calls take 294 bytes and
            // the last one takes 6.
            for (size_t off = 0; off < data.size(); off += static_cast<size_t>(piece))
                hash->Calc(data.data() + off, static_cast<int32_t>(std::min<size_t>(piece, data.size() - off)));
            hash->Done();
            EXPECT_EQ(hash->DigestStr(fmtHEX), whole) << piece;
            // Usable again after Done.
            hash->Init();
            // Feeding everything in one call after a split run shows that Init drops the earlier
            // digest and any buffered tail.
            hash->Calc(data.data(), 300);
            hash->Done();
            EXPECT_EQ(hash->DigestStr(fmtHEX), whole);
        }
    }
}

TEST(HashCalc, TextsContributeTheFirstNBytesOfTheirUtf16Form)
{
    // Two characters contribute two bytes. u"ab" is 61 00 62 00 in UTF-16, so only 61 00 is
    // hashed. The explicit length 2 keeps the NUL, which would otherwise end the string.
    EXPECT_EQ(THash_RipeMD256::Class()->CalcString(u"ab", nullptr, fmtHEX),
              Digest(THash_RipeMD256::Class(), std::string("a\0", 2)));
    EXPECT_EQ(THash_MD4::Class()->CalcString(u"abcd", nullptr, fmtMIME64),
              StrToFormat(THash_MD4::Class()->CalcBuffer("a\0b\0", 4, nullptr, fmtCOPY), fmtMIME64));
}

TEST(HashCalc, StreamsAndFiles)
{
    const std::string data = Filler(10000, 5);
    TMemoryStream stream;
    stream.WriteBuffer(data.data(), 10000);
    // A size of -1 covers the whole stream; no SetPosition call is needed first.
    EXPECT_EQ(THash_RipeMD256::Class()->CalcStream(&stream, -1, nullptr, fmtHEX),
              Digest(THash_RipeMD256::Class(), data));
    // An explicit size counts from the current position, so only the last 5000 bytes are hashed
    // although 99999 are asked for.
    stream.SetPosition(5000);
    EXPECT_EQ(THash_RipeMD256::Class()->CalcStream(&stream, 99999, nullptr, fmtHEX), // stops at the end
              Digest(THash_RipeMD256::Class(), data.substr(5000)));

    const std::string path = ::testing::TempDir() + "arccipher_hash_" + std::to_string(getpid());
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before CalcFile opens it.
    std::ofstream(path, std::ios::binary) << data;
    EXPECT_EQ(THash_MD4::Class()->CalcFile(path, nullptr, fmtHEX), Digest(THash_MD4::Class(), data));
    std::remove(path.c_str());
    EXPECT_THROW(THash_MD4::Class()->CalcFile(path), EFOpenError);
}

TEST(HashMAC, PasswordDigestIsXoredIntoTheStartingState)
{
    // Empty password: the plain digest.
    THash_RipeMD256 plainMac(new TMAC(u""));
    plainMac.Init();
    plainMac.Calc("abc", 3);
    plainMac.Done();
    EXPECT_EQ(plainMac.DigestStr(fmtHEX), Digest(THash_RipeMD256::Class(), "abc"));

    THash_RipeMD256 keyed(new TMAC(u"key!"));
    keyed.Init();
    // Read between Init and Calc, while the digest still holds the starting state and no data has
    // been mixed in.
    const std::string start = keyed.Digest();
    // The password's bytes are "k\0e\0"; the standard starting words, little-endian, are XORed with their digest.
    const std::string pwDigest = THash_RipeMD256::Class()->CalcBuffer("k\0e\0", 4, nullptr, fmtCOPY);
    const std::string iv = Bytes("0123456789ABCDEFFEDCBA98765432101032547698BADCFEEFCDAB8967452301");
    std::string expected(32, '\0');
    for (size_t i = 0; i < 32; ++i)
        expected[i] = static_cast<char>(iv[i] ^ pwDigest[i]);
    EXPECT_EQ(Hex(start), Hex(expected));
    keyed.Calc("abc", 3);
    keyed.Done();
    EXPECT_NE(keyed.DigestStr(fmtHEX), Digest(THash_RipeMD256::Class(), "abc"));
}

TEST(HashChain, KeystreamDecodesWithTheSameStateAndCalcAccumulates)
{
    const std::string plain = Filler(100, 9);
    std::string data = plain;
    // Encoding and decoding each use a new temporary, so both begin from the same initial state.
    // Reusing one object could carry state over from the first pass.
    THash_RipeMD256().CodeBuffer(data.data(), 100, paEncode);
    EXPECT_NE(data, plain);
    THash_RipeMD256().CodeBuffer(data.data(), 100, paDecode);
    EXPECT_EQ(data, plain);

    THash_MD4 calc;
    // Needs a named object, because the digest is read from it afterwards. paCalc leaves the
    // buffer as it was, and the digest can be read without a call to Done here.
    calc.CodeBuffer(data.data(), 100, paCalc);
    EXPECT_EQ(data, plain);
    EXPECT_EQ(calc.DigestStr(fmtHEX), Digest(THash_MD4::Class(), plain));

    // Scramble replaces each 16-byte piece by its digest.
    std::string piece = plain.substr(0, 16);
    // 16 bytes is exactly one MD4 digest, so the result fits in place.
    THash_MD4().CodeBuffer(piece.data(), 16, paScramble);
    EXPECT_EQ(Hex(piece), Digest(THash_MD4::Class(), plain.substr(0, 16)));

    // The abstract classes leave buffers alone.
    data = plain;
    THash().CodeBuffer(data.data(), 100, paEncode);
    TChecksum().CodeBuffer(data.data(), 100, paEncode);
    EXPECT_EQ(data, plain);
}

TEST(HashChain, ADigestPassesThroughAChainedProtection)
{
    // A chained checksum scrambles the digest on Done: the caller reads the digest of the digest.
    THash_MD4 hash(new THash_MD4);
    hash.Init();
    hash.Calc("abc", 3);
    hash.Done();
    // Bytes turns the digest of "abc" back into its 16 raw bytes; hashing the 32 hex characters
    // would give another value.
    EXPECT_EQ(hash.DigestStr(fmtHEX), Digest(THash_MD4::Class(), Bytes("A448017AAF21D8525FC10AE87AA6729D")));
}

TEST(HashSelfTest, HoldsForEveryClassAndFailsBeforeStartUp)
{
    for (THashClass cls : {THash_MD4::Class(), THash_RipeMD256::Class(), THash_XOR32::Class(), THash_CRC32::Class()}) {
        SCOPED_TRACE(cls->ClassName);
        EXPECT_TRUE(cls->SelfTest());
        // SelfTest reports failure while this flag is false, whatever the class. It must be set
        // back to true in each pass, or the next class and later tests would fail. EXPECT does not
        // leave the function, so the reset runs even after a mismatch.
        InitTestIsOk = false;
        EXPECT_FALSE(cls->SelfTest());
        InitTestIsOk = true;
    }
}

TEST(HashRegistry, FindsClassesOnlyOnceRegistered)
{
    // The result is ignored because the class may or may not be registered at this point.
    UnregisterHash(THash_RipeMD256::Class());
    EXPECT_EQ(GetHashClass("THash_RipeMD256"), nullptr);
    // Without a registration the name falls back to the class name after its underscore.
    EXPECT_EQ(GetHashName(THash_RipeMD256::Class()), "RipeMD256");

    EXPECT_FALSE(RegisterHash(nullptr, "x", "y"));
    // A blank name is replaced by the short class name, which is why the lookups below find
    // "ripemd256".
    EXPECT_TRUE(RegisterHash(THash_RipeMD256::Class(), "  ", "RIPEMD 256 bit"));
    EXPECT_TRUE(RegisterHash(THash_MD4::Class(), "Four", "MD4"));
    // A class can be found by its full class name or by its registered name, and the latter
    // ignores case.
    EXPECT_EQ(GetHashClass("THash_RipeMD256"), THash_RipeMD256::Class());
    EXPECT_EQ(GetHashClass("ripemd256"), THash_RipeMD256::Class());
    EXPECT_EQ(GetHashClass("four"), THash_MD4::Class());
    EXPECT_EQ(GetHashName(THash_MD4::Class()), "Four");
    EXPECT_TRUE(RegisterHash(THash_MD4::Class(), "MD4", "again")); // replaces its line
    std::vector<std::pair<std::string, THashClass>> names;
    HashNames(&names);
    // ASSERT stops the test here, since the indexing below would run past a shorter list.
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0].first, "RipeMD256");
    EXPECT_EQ(names[1].first, "MD4");
    EXPECT_EQ(HashList()[0].Description, "RIPEMD 256 bit");
    EXPECT_TRUE(UnregisterHash(THash_MD4::Class()));
    EXPECT_FALSE(UnregisterHash(THash_MD4::Class()));
    UnregisterHash(THash_RipeMD256::Class());

    EXPECT_EQ(DefaultHashClass(), THash_RipeMD256::Class());
    SetDefaultHashClass(THash_MD4::Class());
    EXPECT_EQ(DefaultHashClass(), THash_MD4::Class());
    // Setting nullptr restores the built-in default rather than leaving no default, so later tests
    // see THash_RipeMD256 again.
    SetDefaultHashClass(nullptr);
    EXPECT_EQ(DefaultHashClass(), THash_RipeMD256::Class());
}

} // namespace
