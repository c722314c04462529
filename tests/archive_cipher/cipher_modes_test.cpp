/*
 * Checks the Rijndael cipher class around its block function: modes, MACs, key setup, errors,
 * streams, files and the class registry. Expected output comes from ReferenceEncode, which
 * rebuilds the chaining modes on OpenSSL's single-block AES, or from a second cipher keyed by hand
 * with the digest the password should give. A cipher carries its feedback from call to call, so
 * separate messages take fresh objects. Init or InitKey has to come before coding. The key size
 * check, the hardware switch and the trace hook are global, so the tests that change them set them
 * back.
 */
#include "archive/cipher/arc_cipher.h"
#include "archive/cipher/arc_cipher_registry.h"

#include "archive/cipher/arc_kit_util.h"
#include "archive/cipher/arc_rijndael.h"
#include "archive/cipher/arc_trace.h"
#include "tests/archive_cipher/kit_test_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <unistd.h>

namespace {

// Sixteen bytes, so the cipher runs as AES-128 and the OpenSSL reference takes the same key
// directly.
const std::string kKey = Bytes("2B7E151628AED2A6ABF7158809CF4F3C");

// The block cipher from OpenSSL, so that the modes are checked against an outside implementation.
std::string E(const std::string &block) { return AesEcbBlock(kKey, block); }

// b must be at least as long as a: the loop runs over a alone and the result has a's length.
std::string Xor(std::string a, const std::string &b)
{
    for (size_t i = 0; i < a.size(); ++i)
        a[i] = static_cast<char>(a[i] ^ b[i]);
    return a;
}

// Encoding of a fresh cipher (vector E(FF..FF)) written from the mode descriptions.
std::string ReferenceEncode(TCipherMode mode, const std::string &plain)
{
    // A cipher given no vector starts from the enciphered block of 0xFF bytes. f is the feedback,
    // which moves on as the text is coded.
    const std::string v = E(std::string(16, '\xFF'));
    std::string f = v, out;
    size_t i = 0;
    if (mode == cmCTS || mode == cmCBC) {
        for (; i + 16 <= plain.size(); i += 16) {
            const std::string c = E(Xor(plain.substr(i, 16), f));
            out += c;
            // The modes part here. cmCBC passes on the cipher block itself, while cmCTS passes on
            // its XOR with the old feedback, so that all earlier cipher blocks stay mixed in.
            f = mode == cmCTS ? Xor(f, c) : c;
        }
        // A tail shorter than a block is XORed with the start of the enciphered feedback, so the
        // output keeps the input's length. For 17 bytes one block is coded, then the byte at index
        // 16 with the first byte of E(f).
        if (i < plain.size())
            out += Xor(plain.substr(i), E(f).substr(0, plain.size() - i));
        return out;
    }
    for (; i < plain.size(); ++i) {
        // The byte modes encipher the whole feedback for each byte of text and use just the first
        // byte of the result.
        const std::string b = E(f);
        const char c = static_cast<char>(plain[i] ^ b[0]);
        out += c;
        // The feedback drops its first byte and takes one in at the end, so it stays 16 bytes
        // long: the cipher byte for cmCFB, the enciphered feedback's first byte for cmOFB. The
        // cmOFB stream thus does not depend on the text.
        f = f.substr(1) + (mode == cmCFB ? c : b[0]);
    }
    return out;
}

// The null third argument selects the default vector, the same one ReferenceEncode starts from.
std::unique_ptr<TCipher_Rijndael> Fresh(TCipherMode mode)
{
    auto cipher = std::make_unique<TCipher_Rijndael>();
    cipher->Init(kKey.data(), 16, nullptr);
    cipher->SetMode(mode);
    return cipher;
}

// The lengths include none at all and lie on both sides of one block; 100 leaves a tail of 4 bytes
// and 300 one of 12, after several whole blocks.
const size_t kLengths[] = {0, 1, 15, 16, 17, 64, 100, 300};

void CheckChainingModes()
{
    for (TCipherMode mode : {cmCTS, cmCBC, cmCFB, cmOFB}) {
        for (size_t len : kLengths) {
            SCOPED_TRACE(std::to_string(mode) + "/" + std::to_string(len));
            const std::string plain = Filler(len, static_cast<uint32_t>(len + 1));
            std::string coded(len, '\0');
            Fresh(mode)->EncodeBuffer(plain.data(), coded.data(), static_cast<int32_t>(len));
            EXPECT_EQ(Hex(coded), Hex(ReferenceEncode(mode, plain)));
            std::string back = coded;
            // Decoding needs a cipher of its own, since the encoding one has moved its feedback
            // on. It works in place, while the encoding above writes to another buffer, so both
            // ways of calling are covered.
            Fresh(mode)->DecodeBuffer(back.data(), back.data(), static_cast<int32_t>(len));
            EXPECT_EQ(back, plain);
        }
    }
}

TEST(CipherModes, ChainingModesMatchTheirDescriptionAndRoundTrip)
{
    // Both round implementations: the hardware one has its own loop for whole blocks.
    const bool saved = RijndaelHardwareEnabled();
    for (bool hardware : {false, true}) {
        if (hardware && !RijndaelHardwareAvailable())
            continue;
        SCOPED_TRACE(hardware ? "aesni" : "portable");
        SetRijndaelHardware(hardware);
        CheckChainingModes();
    }
    // The choice of implementation is global, so it goes back to what it was for the tests that
    // follow.
    SetRijndaelHardware(saved);
}

TEST(CipherModes, EcbCodesWholeBlocksAndCannotRestoreATail)
{
    for (size_t len : {0u, 16u, 32u, 320u}) {
        SCOPED_TRACE(len);
        const std::string plain = Filler(len, 4);
        std::string coded = plain;
        Fresh(cmECB)->EncodeBuffer(coded.data(), coded.data(), static_cast<int32_t>(len));
        // Without chaining, a block must equal E of its own 16 bytes, whatever the blocks before
        // it held.
        for (size_t i = 0; i < len; i += 16)
            EXPECT_EQ(Hex(coded.substr(i, 16)), Hex(E(plain.substr(i, 16))));
        Fresh(cmECB)->DecodeBuffer(coded.data(), coded.data(), static_cast<int32_t>(len));
        EXPECT_EQ(coded, plain);
    }
    // 17 bytes are one block and a single byte over. The block comes back but the byte at index 16
    // does not, so text in this mode needs a length that is a multiple of 16.
    const std::string plain = Filler(17, 4);
    std::string coded = plain;
    Fresh(cmECB)->EncodeBuffer(coded.data(), coded.data(), 17);
    Fresh(cmECB)->DecodeBuffer(coded.data(), coded.data(), 17);
    EXPECT_EQ(coded.substr(0, 16), plain.substr(0, 16));
    EXPECT_NE(coded[16], plain[16]);
}

TEST(CipherModes, SuccessiveCallsContinueOneChain)
{
    const std::string plain = Filler(48, 6);
    std::string one = plain, two = plain;
    Fresh(cmCTS)->EncodeBuffer(one.data(), one.data(), 48);
    auto split = Fresh(cmCTS);
    // A cut at a block boundary must not show in the output, because the object keeps the feedback
    // for the next call.
    split->EncodeBuffer(two.data(), two.data(), 16);
    split->EncodeBuffer(two.data() + 16, two.data() + 16, 32);
    EXPECT_EQ(one, two);
    // A tail in the middle changes the chain: not the same as one call.
    std::string tail = plain;
    auto withTail = Fresh(cmCTS);
    // The first 20 bytes are a block and a tail of 4. The next call starts its blocks at byte 20
    // instead of 16, so the text is divided differently from the single call.
    withTail->EncodeBuffer(tail.data(), tail.data(), 20);
    withTail->EncodeBuffer(tail.data() + 20, tail.data() + 20, 28);
    EXPECT_NE(tail, one);
    // Done returns to the vector: the same input codes the same again.
    auto again = Fresh(cmCTS);
    // b has to be copied before a is encoded in place, so that both passes start from the same 32
    // plain bytes.
    std::string a = plain.substr(0, 32), b = a;
    again->EncodeBuffer(a.data(), a.data(), 32);
    again->Done();
    again->EncodeBuffer(b.data(), b.data(), 32);
    EXPECT_EQ(a, b);
}

TEST(CipherModes, MacModesWriteNothingAndCalcMacFollowsTheChain)
{
    for (TCipherMode mode : {cmCTSMAC, cmCBCMAC, cmCFBMAC}) {
        SCOPED_TRACE(mode);
        const std::string plain = Filler(40, 2);
        // The filler makes a write visible: all 40 x's must still be there after the call.
        std::string dest(40, 'x');
        auto cipher = Fresh(mode);
        cipher->EncodeBuffer(plain.data(), dest.data(), 40);
        EXPECT_EQ(dest, std::string(40, 'x'));
        EXPECT_EQ(cipher->EncodeString(u"some text"), "");
        // The MAC is one block of 16 bytes, hence 32 hexadecimal digits. The second cipher below
        // gets the same two inputs in the same order, the first of them through DecodeBuffer.
        const std::string mac = cipher->CalcMAC(fmtHEX);
        EXPECT_EQ(mac.size(), 32u);
        // Decoding is the same as encoding in these modes.
        auto other = Fresh(mode);
        other->DecodeBuffer(plain.data(), dest.data(), 40);
        other->EncodeString(u"some text");
        EXPECT_EQ(other->CalcMAC(fmtHEX), mac);
    }
    // In cmCBC over 16 bytes P the MAC is E(E(P xor V) xor V).
    const std::string p = Filler(16, 8);
    const std::string v = E(std::string(16, '\xFF'));
    auto cbc = Fresh(cmCBC);
    std::string scratch = p;
    cbc->EncodeBuffer(scratch.data(), scratch.data(), 16);
    // E(P xor V) is the cipher block left as feedback. CalcMAC adds the outer step, so the MAC is
    // not simply the last cipher block.
    EXPECT_EQ(cbc->CalcMAC(fmtHEX), Hex(E(Xor(E(Xor(p, v)), v))));
    // A tail's bytes never enter the block MACs.
    auto m1 = Fresh(cmCBCMAC), m2 = Fresh(cmCBCMAC);
    m1->EncodeBuffer("0123456789ABCDEFxyz", scratch.data(), 19);
    m2->EncodeBuffer("0123456789ABCDEFabc", scratch.data(), 19);
    EXPECT_EQ(m1->CalcMAC(fmtHEX), m2->CalcMAC(fmtHEX));
}

// One wrong use of a cipher: call has to throw an ECipherException with this code and exactly this
// message.
struct CipherError {
    const char *name;
    std::function<void()> call;
    int32_t code;
    const char *message;
};

TEST(CipherErrors, CodesAndMessages)
{
    const CipherError kCases[] = {
        {"encode_without_key",
         [] {
             TCipher_Rijndael c;
             char b[4] = {};
             c.EncodeBuffer(b, b, 4);
         },
         3, "TCipher_Rijndael is not initialized call Init() or InitKey() before."},
        {"decode_without_key",
         [] {
             TCipher_Rijndael c;
             char b[4] = {};
             c.DecodeBuffer(b, b, 4);
         },
         3, "TCipher_Rijndael is not initialized call Init() or InitKey() before."},
        {"chain_without_key",
         [] {
             TCipher_Rijndael c;
             char b[4] = {};
             c.CodeBuffer(b, 4, paEncode);
         },
         3, "TCipher_Rijndael is not initialized call Init() or InitKey() before."},
        {"mac_in_ecb", [] { Fresh(cmECB)->CalcMAC(); }, 4,
         "Invalid Ciphermode selected to produce a MAC.\r\nPlease use Modes cmCBC, cmCTS, cmCFB, cmCBCMAC, "
         "cmCFBMAC or cmCTSMAC for CalcMAC."},
        {"mac_in_ofb", [] { Fresh(cmOFB)->CalcMAC(); }, 4,
         "Invalid Ciphermode selected to produce a MAC.\r\nPlease use Modes cmCBC, cmCTS, cmCFB, cmCBCMAC, "
         "cmCFBMAC or cmCTSMAC for CalcMAC."},
        {"key_too_long_checked",
         [] {
             // The size check is a global switch, so it is turned off on both ways out; left on,
             // it would refuse the 40-byte key of the next test instead of cutting it. The
             // exception is thrown on for the loop below to examine.
             CheckCipherKeySize = true;
             TCipher_Rijndael c;
             const std::string key(40, 'k');
             try {
                 c.Init(key.data(), 40, nullptr);
             } catch (...) {
                 CheckCipherKeySize = false;
                 // A refused key must leave the cipher without one, so that it still counts as not
                 // initialized.
                 EXPECT_FALSE(c.Initialized());
                 throw;
             }
             CheckCipherKeySize = false;
         },
         2, "Length from Encryptionkey is invalid.\r\nKeysize for TCipher_Rijndael must be to 0-32 bytes"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        try {
            c.call();
            // Reaching this line means the call returned normally. An exception of another type is
            // not caught here and fails the test through the framework.
            ADD_FAILURE() << "no exception";
        } catch (const ECipherException &e) {
            EXPECT_EQ(e.ErrorCode, c.code);
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(CipherKeys, LongKeysAreCutWhenNotChecked)
{
    const std::string key = Filler(40, 1);
    TCipher_Rijndael cut, exact;
    cut.Init(key.data(), 40, nullptr);
    exact.Init(key.data(), 32, nullptr);
    // The 40 bytes are cut to 32, the longest AES key, which means 14 rounds. Equal output for the
    // first 32 bytes alone shows that the last eight have no effect.
    EXPECT_EQ(cut.Rounds(), 14);
    EXPECT_EQ(cut.EncodeBytes("0123456789abcdef"), exact.EncodeBytes("0123456789abcdef"));
}

TEST(CipherKeys, VectorIsTheEncipheredAllOnesBlockOrTheOneGiven)
{
    auto cipher = Fresh(cmCTS);
    EXPECT_EQ(Hex(cipher->Vector(), 16), Hex(E(std::string(16, '\xFF'))));
    // Before any coding the feedback equals the vector. A vector given by the caller, as below, is
    // used as it stands and not enciphered first.
    EXPECT_EQ(Hex(cipher->Feedback(), 16), Hex(cipher->Vector(), 16));
    const std::string iv = Filler(16, 77);
    TCipher_Rijndael withIv;
    withIv.Init(kKey.data(), 16, iv.data());
    EXPECT_EQ(Hex(withIv.Vector(), 16), Hex(iv));
}

TEST(CipherKeys, TextAndEightBitKeySetupHashDifferentBytes)
{
    // InitKey hashes the first n bytes of the UTF-16 form: "a\0b\0" for "abcd".
    const std::string digest = THash_RipeMD256::Class()->CalcBuffer("a\0b\0", 4, nullptr, fmtCOPY);
    TCipher_Rijndael manual;
    manual.Init(digest.data(), 32, nullptr);
    const std::string plain = Filler(100, 3);
    auto text = TCipher_Rijndael::Create(u"abcd");
    auto ansi = TCipher_Rijndael::CreateAnsi("abcd");
    EXPECT_TRUE(text->HasHashKey());
    EXPECT_TRUE(text->Initialized());
    const std::string byText = text->EncodeBytes(plain);
    EXPECT_EQ(byText, manual.EncodeBytes(plain));
    const std::string byAnsi = ansi->EncodeBytes(plain);
    EXPECT_NE(byText, byAnsi);
    // Each decodes only what it encoded.
    EXPECT_EQ(TCipher_Rijndael::Create(u"abcd")->DecodeBytes(byText), plain);
    EXPECT_NE(TCipher_Rijndael::Create(u"abcd")->DecodeBytes(byAnsi), plain);
    EXPECT_EQ(TCipher_Rijndael::CreateAnsi("abcd")->DecodeBytes(byAnsi), plain);
    // Same password, same bytes; an empty password leaves the cipher without a key.
    EXPECT_EQ(TCipher_Rijndael::Create(u"abcd")->EncodeBytes(plain), byText);
    EXPECT_FALSE(TCipher_Rijndael::Create(u"")->Initialized());
    EXPECT_FALSE(TCipher_Rijndael::CreateAnsi("")->Initialized());
}

TEST(CipherKeys, HashClassTakesEffectAtTheNextKey)
{
    TCipher_Rijndael cipher;
    EXPECT_EQ(cipher.HashClass(), THash_RipeMD256::Class());
    // The hash class matters at the moment InitKey hashes the password, so it has to be set first.
    // MD4 gives a 16-byte key and 10 rounds, where the default's 32 bytes would give 14.
    cipher.SetHashClass(THash_MD4::Class());
    cipher.InitKey(u"password", nullptr);
    EXPECT_EQ(cipher.Rounds(), 10); // 16-byte digest
    // Eight characters give eight bytes to hash, which is "pass" in UTF-16.
    const std::string digest = THash_MD4::Class()->CalcBuffer("p\0a\0s\0s\0", 8, nullptr, fmtCOPY);
    TCipher_Rijndael manual;
    manual.Init(digest.data(), 16, nullptr);
    EXPECT_EQ(cipher.EncodeBytes("0123456789abcdef"), manual.EncodeBytes("0123456789abcdef"));
    // Null brings back the default hash class instead of leaving the cipher without one.
    cipher.SetHashClass(nullptr);
    EXPECT_EQ(cipher.HashClass(), THash_RipeMD256::Class());
}

TEST(CipherKeys, EightBitKeyPathTracesNoKeyBytes)
{
    // The list is static so that the lambda can reach it without a capture. It therefore outlives
    // the test and is cleared first, in case the test runs again in the same process.
    static std::vector<std::string> lines;
    lines.clear();
    SetArcTraceHook([](std::string_view line) { lines.emplace_back(line); });
    TCipher_Rijndael::CreateAnsi("secret-password");
    SetArcTraceHook(nullptr);
    // Exactly one line is allowed, so a trace line added on this path fails the test whether or
    // not it shows the key.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "TCipher.CreateAnsi: before InitKeyAnsi");
}

TEST(CipherStreams, StreamsAndFilesCodeLikeBuffers)
{
    const std::string plain = Filler(10000, 21);
    const std::string expected = TCipher_Rijndael::Create(u"k")->EncodeBytes(plain);
    TMemoryStream stream;
    stream.WriteBuffer(plain.data(), 10000);
    auto cipher = TCipher_Rijndael::Create(u"k");
    // A null destination codes the stream in place and -1 takes its whole length, so the result is
    // read back from the same memory.
    cipher->EncodeStream(&stream, nullptr, -1);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(stream.Memory()), 10000), expected);
    TCipher_Rijndael::Create(u"k")->DecodeStream(&stream, nullptr, -1);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(stream.Memory()), 10000), plain);

    TMemoryStream macDest;
    auto mac = TCipher_Rijndael::Create(u"k");
    mac->SetMode(cmCBCMAC);
    // The stream holds the plain text again at this point. In a MAC mode the destination must stay
    // empty.
    mac->EncodeStream(&stream, &macDest, -1);
    EXPECT_EQ(macDest.GetSize(), 0);

    // The process number keeps test processes that run side by side from using the same files.
    const std::string src = ::testing::TempDir() + "arccipher_cf_" + std::to_string(getpid());
    const std::string dst = src + ".enc";
    // The temporary stream is destroyed at the end of this statement, which writes out and closes
    // the file before EncodeFile opens it.
    std::ofstream(src, std::ios::binary) << plain;
    TCipher_Rijndael::Create(u"k")->EncodeFile(src, dst);
    std::ifstream in(dst, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), expected);
    // Source and target are the same path, which checks that a file can be decoded onto itself.
    TCipher_Rijndael::Create(u"k")->DecodeFile(dst, dst);
    std::ifstream back(dst, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(back), {}), plain);
    std::remove(src.c_str());
    std::remove(dst.c_str());
}

TEST(CipherRegistry, RijndaelIsRegisteredFromTheStart)
{
    // The lookup takes the name with or without the TCipher_ prefix and in small letters too; a
    // name it does not know gives null, not an exception.
    EXPECT_EQ(GetCipherClass("Rijndael"), TCipher_Rijndael::Class());
    EXPECT_EQ(GetCipherClass("TCipher_Rijndael"), TCipher_Rijndael::Class());
    EXPECT_EQ(GetCipherClass("rijndael"), TCipher_Rijndael::Class());
    EXPECT_EQ(GetCipherClass("Blowfish"), nullptr);
    const auto list = CipherList();
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list[0].Name + "=" + list[0].Description, "Rijndael=");
    EXPECT_EQ(GetCipherName(TCipher_Rijndael::Class()), "Rijndael");
    EXPECT_EQ(DefaultCipherClass(), TCipher_Rijndael::Class());
    // Passing null must not leave the registry without a default: Rijndael is returned as before.
    SetDefaultCipherClass(nullptr);
    EXPECT_EQ(DefaultCipherClass(), TCipher_Rijndael::Class());
    auto made = DefaultCipherClass()->Create(u"x");
    EXPECT_STREQ(made->ClassName(), "TCipher_Rijndael");
    EXPECT_EQ(TCipher_Rijndael::Class()->MaxKeySize(), 32);
}

} // namespace
