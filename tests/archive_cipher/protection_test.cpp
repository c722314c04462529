/*
 * Tests how protection objects are chained, owned and applied to buffers, strings, streams and
 * files. Two small test protections, one adding and one doubling, make the order of a chain
 * visible in the bytes, and a counter shows when members die. An object holds a counted reference
 * to the next one; encoding runs from the innermost member outwards and decoding runs back. The
 * later tests use real ciphers and hashes, where encoder and decoder are separate objects built
 * from the same keys.
 */
#include "archive/cipher/arc_protection.h"

#include "archive/cipher/arc_hash.h"
#include "archive/cipher/arc_kit_util.h"
#include "archive/cipher/arc_rijndael.h"
#include "tests/archive_cipher/kit_test_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

// A protection that adds a constant to every byte and counts its destructions, so that tests can see
// the order in which a chain applies its members and when members die.
class AddProtection : public TProtection
{
public:
    // The chained object goes to the base class, which counts the reference. The counter may be
    // null for tests that don't watch destruction; otherwise it must outlive the object.
    AddProtection(int add, int *destroyed, TProtection *next = nullptr)
        : TProtection(next), add_(add), destroyed_(destroyed)
    {}
    ~AddProtection() override
    {
        if (destroyed_ != nullptr)
            ++*destroyed_;
    }
    const char *ClassName() const override { return "TAddProtection"; }
    // The base call passes the buffer to the chained member. It comes first for every action but
    // decoding, where it comes last, so that decoding undoes the steps in reverse order.
    void CodeBuf(void *Buffer, int32_t Size, TPAction Action) override
    {
        if (Action != paDecode)
            TProtection::CodeBuf(Buffer, Size, Action);
        // Guards only this object's own step; the chained member is called whether or not the
        // action is enabled here.
        if (HasAction(Action)) {
            auto *p = static_cast<uint8_t *>(Buffer);
            // Arithmetic wraps at 256, so each byte can be restored: adding 10 to FA gives 04, and
            // subtracting 10 gives FA again.
            for (int32_t i = 0; i < Size; ++i)
                p[i] = static_cast<uint8_t>(Action == paDecode ? p[i] - add_ : p[i] + add_);
        }
        if (Action == paDecode)
            TProtection::CodeBuf(Buffer, Size, Action);
    }

private:
    int add_;
    int *destroyed_;
};

// Doubles every byte: does not commute with adding, so the order of a chain shows in the result.
class DoubleProtection : public TProtection
{
public:
    using TProtection::TProtection;
    // Reversible only for bytes below 0x80, since doubling loses the top bit: 81 becomes 02 and
    // decodes to 01. Test data has to stay in that range.
    void CodeBuf(void *Buffer, int32_t Size, TPAction Action) override
    {
        if (Action != paDecode)
            TProtection::CodeBuf(Buffer, Size, Action);
        auto *p = static_cast<uint8_t *>(Buffer);
        for (int32_t i = 0; i < Size; ++i)
            p[i] = static_cast<uint8_t>(Action == paDecode ? p[i] / 2 : p[i] * 2);
        if (Action == paDecode)
            TProtection::CodeBuf(Buffer, Size, Action);
    }
};

TEST(ProtectionChain, OuterObjectOwnsTheChainThroughCounts)
{
    int destroyed = 0;
    auto *inner = new AddProtection(1, &destroyed);
    // A new object starts with no references; the chain that takes it adds the first and so
    // becomes its owner.
    EXPECT_EQ(inner->RefCount(), 0);
    auto outer = std::make_unique<AddProtection>(2, &destroyed, inner);
    EXPECT_EQ(inner->RefCount(), 1);
    EXPECT_EQ(outer->GetProtection(), inner);
    outer->SetProtection(inner); // the same again: no second count
    EXPECT_EQ(inner->RefCount(), 1);
    // Destroying the outer object releases the inner one, whose count drops from 1 to 0, so both
    // destructors run.
    outer.reset();
    EXPECT_EQ(destroyed, 2);
}

TEST(ProtectionChain, CallerReferenceKeepsAMemberAlive)
{
    int destroyed = 0;
    auto *inner = new AddProtection(1, &destroyed);
    // The caller's own reference brings the count to 1 before the chain adds a second, so the end
    // of the inner block cannot bring it to 0.
    inner->AddRef();
    {
        AddProtection outer(2, &destroyed, inner);
        EXPECT_EQ(inner->RefCount(), 2);
    }
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(inner->RefCount(), 1);
    EXPECT_EQ(inner->Release(), 0); // count 1 -> destroyed
    EXPECT_EQ(destroyed, 2);
}

TEST(ProtectionChain, ReplacingTheProtectionReleasesTheOldOne)
{
    int destroyed = 0;
    AddProtection outer(1, &destroyed, new AddProtection(2, &destroyed));
    // The chain held the only reference to the old member, so replacing it destroys it at once.
    // The counter reads 1 because outer itself is still alive.
    outer.SetProtection(new AddProtection(3, &destroyed));
    EXPECT_EQ(destroyed, 1);
    outer.SetProtection(nullptr);
    EXPECT_EQ(destroyed, 2);
    EXPECT_EQ(outer.GetProtection(), nullptr);
}

TEST(ProtectionChain, CircularChainsAreRefusedAndLeaveTheChainAsItWas)
{
    int destroyed = 0;
    auto a = std::make_unique<AddProtection>(1, &destroyed);
    auto *b = new AddProtection(2, &destroyed);
    a->SetProtection(b);
    struct Case {
        const char *name;
        TProtection *target;
        TProtection *value;
    };
    // The second case would close the ring a -> b -> a. In a ring, CodeBuf would pass the buffer
    // round without end and the counts would never reach 0.
    const Case kCases[] = {{"self", a.get(), a.get()}, {"through_chain", b, a.get()}};
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        try {
            c.target->SetProtection(c.value);
            ADD_FAILURE() << "no exception";
        } catch (const EProtection &e) {
            EXPECT_STREQ(e.what(), "Circular Protection detected, Protection Object is invalid.");
        }
    }
    // The refused calls must change neither links nor counts: an extra reference on b would keep
    // it alive after a is gone.
    EXPECT_EQ(a->GetProtection(), b);
    EXPECT_EQ(b->GetProtection(), nullptr);
    EXPECT_EQ(b->RefCount(), 1);
}

TEST(ProtectionChain, AChainMemberFreedBehindItsBackIsDroppedSilently)
{
    int destroyed = 0;
    AddProtection outer(1, &destroyed);
    auto *inner = new AddProtection(2, &destroyed);
    outer.SetProtection(inner);
    delete inner; // not through Release: the outer reference is now stale
    EXPECT_EQ(outer.GetProtection(), nullptr);
    std::string data = "abc";
    outer.CodeBuffer(data.data(), 3, paEncode);
    // Only the outer object's 1 is added; the deleted member would have added 2 more.
    EXPECT_EQ(data, "bcd");
}

TEST(ProtectionChain, DecodingUndoesEncodingOutermostFirst)
{
    // outer = add 1, inner = double. Encoding: inner first, then outer: x*2+1. Decoding reverses.
    AddProtection outer(1, nullptr, new DoubleProtection);
    std::string data = "\x01\x05\x10";
    // Traced for 05: doubled to 0A, then plus 1 gives 0B. The other order would give 0C.
    outer.CodeBuffer(data.data(), 3, paEncode);
    EXPECT_EQ(Hex(data), "030B21");
    outer.CodeBuffer(data.data(), 3, paDecode);
    EXPECT_EQ(Hex(data), "010510");
}

TEST(ProtectionChain, ActionsSelectWhatAnObjectAppliesItself)
{
    AddProtection outer(1, nullptr, new AddProtection(10, nullptr));
    outer.SetActions(paAllActions & ~PActionBit(paEncode));
    std::string data = "\x00";
    // The literal "\x00" makes an empty string, because its first character ends it. The resize
    // supplies the one zero byte to encode.
    data.resize(1);
    outer.CodeBuffer(data.data(), 1, paEncode);
    EXPECT_EQ(Hex(data), "0A"); // only the inner member acted
}

TEST(ProtectionChain, CipherChainRoundTripsThroughBuffersStringsAndStreams)
{
    // Each call builds an equal chain with fresh state. release() gives up the smart pointer's
    // ownership, so that the outer cipher's reference alone keeps the inner one.
    auto make = [] { return TCipher_Rijndael::Create(u"outer key", TCipher_Rijndael::Create(u"inner").release()); };
    auto encoder = make();
    // 1000 is not a multiple of the 16-byte AES block, so the last 8 bytes must also survive the
    // round trip at unchanged length.
    const std::string plain = Filler(1000, 3);
    std::string data = plain;
    encoder->CodeBuffer(data.data(), static_cast<int32_t>(data.size()), paEncode);
    EXPECT_NE(data, plain);
    auto decoder = make();
    decoder->CodeBuffer(data.data(), static_cast<int32_t>(data.size()), paDecode);
    EXPECT_EQ(data, plain);

    const std::string hex = encoder->CodeString(u"some text", paEncode, fmtHEX);
    const std::u16string hexText(hex.begin(), hex.end());
    // What comes back is not the whole text but the nine bytes TextBytes makes of its nine
    // characters, the first half of the UTF-16 form.
    EXPECT_EQ(decoder->CodeString(hexText, paDecode, fmtHEX), TextBytes(u"some text"));
    EXPECT_EQ(encoder->CodeString(u"", paEncode, fmtHEX), "");

    // In place in one stream, 4096-byte blocks.
    TMemoryStream stream;
    const std::string big = Filler(10000, 8);
    stream.WriteBuffer(big.data(), static_cast<int64_t>(big.size()));
    // A null destination writes the result back over the source. 10000 bytes make two full
    // 4096-byte blocks and a rest of 1808.
    encoder->CodeStream(&stream, nullptr, -1, paEncode);
    decoder->CodeStream(&stream, nullptr, -1, paDecode);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(stream.Memory()), big.size()), big);
}

TEST(ProtectionChain, CalcThroughAStreamWritesNothingAndAccumulatesTheDigest)
{
    THash_CRC32 hash;
    TMemoryStream source;
    TMemoryStream dest;
    const std::string data = Filler(9000, 2);
    source.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
    hash.CodeInit(paCalc);
    std::vector<std::pair<int32_t, int32_t>> progress;
    // The callback captures locals by reference, so it has to be removed with SetProgress(nullptr)
    // before this test returns.
    SetProgress([&](const void *sender, int32_t cur, int32_t max) {
        EXPECT_EQ(sender, &hash);
        progress.emplace_back(cur, max);
    });
    hash.CodeStream(&source, &dest, -1, paCalc);
    SetProgress(nullptr);
    EXPECT_EQ(dest.GetSize(), 0);
    EXPECT_EQ(hash.DigestStr(fmtHEX), THash_CRC32::Class()->CalcBuffer(data.data(), 9000, nullptr, fmtHEX));
    // Stops the test on a short list, where size() - 2 could wrap round to a huge index.
    ASSERT_GE(progress.size(), 3u);
    // Progress opens with 0 of the total, reaches the total, and closes with a 0, 0 pair that
    // marks the end.
    EXPECT_EQ(progress.front(), std::make_pair(0, 9000));
    EXPECT_EQ(progress[progress.size() - 2], std::make_pair(9000, 9000));
    EXPECT_EQ(progress.back(), std::make_pair(0, 0));
}

std::string TempPath(const char *name)
{
    // The process id keeps test processes that run at the same time from sharing a file.
    return ::testing::TempDir() + "arccipher_" + std::to_string(getpid()) + "_" + name;
}

std::string ReadFile(const std::string &path)
{
    // A file that can't be opened reads as an empty string, not as an error.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ProtectionChain, CodeFileToAnotherFileAndInPlace)
{
    const std::string src = TempPath("plain.bin"), dst = TempPath("coded.bin");
    const std::string data = Filler(5000, 12);
    std::ofstream(src, std::ios::binary) << data;
    // Every step creates a new cipher from the same key, so no state from an earlier step reaches
    // the next.
    TCipher_Rijndael::Create(u"file key")->CodeFile(src, dst, paEncode);
    EXPECT_EQ(ReadFile(src), data);
    EXPECT_NE(ReadFile(dst), data);
    EXPECT_EQ(ReadFile(dst).size(), data.size());
    TCipher_Rijndael::Create(u"file key")->CodeFile(dst, dst, paDecode); // same name: in place
    EXPECT_EQ(ReadFile(dst), data);
    TCipher_Rijndael::Create(u"file key")->CodeFile(dst, "  ", paEncode); // blank dest: in place
    EXPECT_NE(ReadFile(dst), data);
    TCipher_Rijndael::Create(u"file key")->CodeFile(dst, "", paDecode);
    EXPECT_EQ(ReadFile(dst), data);
    EXPECT_THROW(TCipher_Rijndael::Create(u"k")->CodeFile(TempPath("missing"), dst, paEncode), EFOpenError);
    std::remove(src.c_str());
    std::remove(dst.c_str());
}

TEST(ProtectionChain, IdentityAndLiveObjectTests)
{
    TCipher_Rijndael cipher;
    THash_RipeMD256 hash;
    EXPECT_NE(cipher.Identity(), hash.Identity());
    // Identity belongs to the class, not the object: two separate ciphers share one value.
    EXPECT_EQ(cipher.Identity(), TCipher_Rijndael().Identity());
    EXPECT_TRUE(IsObject<TProtection>(&cipher));
    EXPECT_TRUE(IsObject<TCipher>(&cipher));
    EXPECT_FALSE(IsObject<THash>(&cipher));
    EXPECT_FALSE(IsObject<TProtection>(nullptr));
    int local = 0;
    // An address that holds no protection at all must get a plain false, as must null and an
    // object already destroyed.
    EXPECT_FALSE(IsObject<TProtection>(&local));
    auto *gone = new THash_MD4;
    delete gone;
    EXPECT_FALSE(IsObject<THash>(gone));
}

} // namespace
