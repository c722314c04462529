/*
 * Checks the header that guards an archive with a password: making it, getting the key back, the
 * control question, the checksums and the trace lines. CreatePasswordHeader stores a key wrapped
 * by the password, with the key's checksum; a password is right when the key recovered with it
 * fits that checksum. CheckPasswordCompatible takes the current form and the older 8-bit one. A
 * question adds a second way in, since the right answer gives back the password itself. Trace
 * lines are gathered in a global list that the trace test clears before use.
 */
#include "archive/cipher/arc_kit_util.h"
#include "archive/cipher/arc_rijndael.h"
#include "archive/cipher/arc_trace.h"
#include "archive/host/os_error.h"
#include "archive/pages/password_header.h"
#include "tests/archive/archive_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

bool AllZero(const void *data, size_t size)
{
    const auto *bytes = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < size; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

TEST(PasswordHeader, CurrentFormAcceptsOnlyTheRightPassword)
{
    TPasswordHeader header;
    CreatePasswordHeader(header, u"20240229", u"", u"");
    // The old content shows that a successful check replaces the string instead of adding to it:
    // exactly 32 bytes must remain.
    std::string key = "stale";
    ASSERT_TRUE(CheckPasswordCompatible(header, u"20240229", key));
    EXPECT_EQ(key.size(), 32u);
    // The header keeps a checksum of the plain key, so the key just recovered must give the same
    // value.
    EXPECT_EQ(CountCRC(key.data(), 32, 1), header.KeyCRC);

    struct Case {
        const char *name;
        std::u16string password;
    };
    // Eight characters mean that eight bytes are used, and these hold "2024". "30240229" changes
    // one of those characters. With 7 or 9 characters the number of bytes becomes 7 or 9, so the
    // prefix and the longer text give other keys although they begin alike.
    const Case kWrong[] = {
        {"other_digits", u"30240229"}, {"prefix", u"2024022"}, {"longer", u"202402290"}, {"empty", u""}};
    for (const auto &c : kWrong) {
        SCOPED_TRACE(c.name);
        std::string wrongKey = "stale";
        EXPECT_FALSE(CheckPasswordCompatible(header, c.password, wrongKey));
        // A refused password must also empty the string, so that no caller goes on with a key left
        // from before.
        EXPECT_TRUE(wrongKey.empty());
    }
    // A text key is the first n bytes of the text's UTF-16LE form, n its length in characters: stored
    // headers depend on it, so a password of the same length that shares the first half still passes.
    EXPECT_TRUE(CheckPasswordCompatible(header, u"20249999", key));

    // Without a question the question fields stay zero.
    EXPECT_TRUE(AllZero(header.Pass, sizeof header.Pass));
    EXPECT_EQ(header.PassCRC, 0u);
    EXPECT_TRUE(AllZero(header.Question, sizeof header.Question));
}

TEST(PasswordHeader, EveryHeaderDrawsItsOwnKey)
{
    TPasswordHeader a;
    TPasswordHeader b;
    // The password is the same in both headers, so different keys show that the key is not derived
    // from the password but only wrapped by it.
    CreatePasswordHeader(a, u"same", u"", u"");
    CreatePasswordHeader(b, u"same", u"", u"");
    std::string keyA;
    std::string keyB;
    ASSERT_TRUE(CheckPasswordCompatible(a, u"same", keyA));
    ASSERT_TRUE(CheckPasswordCompatible(b, u"same", keyB));
    EXPECT_NE(keyA, keyB);
}

TEST(PasswordHeader, LegacyFormTakesTheKeyEnciphedUnderThe8BitPassword)
{
    uint8_t plainKey[32];
    GenerateRandomBuffer(plainKey, 32);
    // The older form is built by hand: the checksum is taken of the plain key, then the key is
    // enciphered under the 8-bit password. The other fields stay zero through the empty braces.
    TPasswordHeader header{};
    header.KeyCRC = CountCRC(plainKey, 32, 1);
    TCipher_Rijndael::CreateAnsi("legacy-pw")->EncodeBuffer(plainKey, header.Key, 32);

    std::string key;
    ASSERT_TRUE(CheckPassword(header, "legacy-pw", key));
    // The older form yields the 32 key bytes and a closing zero byte. The current form gives 32
    // bytes, so the size of 33 from CheckPasswordCompatible below tells which form accepted the
    // password.
    ASSERT_EQ(key.size(), 33u);
    EXPECT_EQ(key.back(), '\0');
    EXPECT_EQ(std::memcmp(key.data(), plainKey, 32), 0);
    ASSERT_TRUE(CheckPasswordCompatible(header, u"legacy-pw", key));
    EXPECT_EQ(key.size(), 33u);
    EXPECT_FALSE(CheckPassword(header, "legacy-pX", key));
    EXPECT_TRUE(key.empty());
}

TEST(PasswordHeader, ControlQuestionRestoresThePassword)
{
    const std::u16string question = u"\u6BCD\u306E\u65E7\u59D3\u306F?"; // "Mother's maiden name?"
    TPasswordHeader header;
    CreatePasswordHeader(header, u"p@ss", question, u"Tanaka");
    std::string asked;
    DecryptQuestion(header, asked);
    EXPECT_EQ(asked, "\xE6\xAF\x8D\xE3\x81\xAE\xE6\x97\xA7\xE5\xA7\x93\xE3\x81\xAF?");
    EXPECT_NE(header.PassCRC, 0u);

    std::string restored = "untouched";
    // An empty answer is refused without touching the output.
    EXPECT_FALSE(CheckAnswer(header, u"", restored));
    EXPECT_EQ(restored, "untouched");
    EXPECT_TRUE(CheckAnswer(header, u"Tanaka", restored));
    EXPECT_EQ(restored, "p@ss");
    // Case counts in the answer. The string still holds the password from the right answer here,
    // so the failing call has to replace it for the next check to hold.
    EXPECT_FALSE(CheckAnswer(header, u"tanaka", restored));
    EXPECT_NE(restored, "p@ss");

    std::string key;
    EXPECT_TRUE(CheckPasswordCompatible(header, u"p@ss", key));

    // A question needs an answer too; without one nothing of it is stored.
    TPasswordHeader noAnswer;
    CreatePasswordHeader(noAnswer, u"p@ss", question, u"");
    EXPECT_TRUE(AllZero(noAnswer.Question, sizeof noAnswer.Question));
    EXPECT_EQ(noAnswer.PassCRC, 0u);
}

TEST(PasswordHeader, LengthLimits)
{
    // Both limits are inclusive: a password of 32 characters and a question of 100 are accepted
    // and come back whole.
    const std::u16string longest(32, u'x');
    const std::u16string question100(100, u'q');
    TPasswordHeader header;
    CreatePasswordHeader(header, longest, question100, u"a");
    std::string asked;
    DecryptQuestion(header, asked);
    EXPECT_EQ(asked, std::string(100, 'q'));
    std::string restored;
    EXPECT_TRUE(CheckAnswer(header, u"a", restored));
    EXPECT_EQ(restored, std::string(32, 'x'));

    TPasswordHeader untouched;
    // A fill other than zero makes a stray write visible. The same header serves all the cases:
    // each refused call must throw before it changes a single byte, so the caller's old header
    // survives.
    std::memset(&untouched, 0x5A, sizeof untouched);
    struct Case {
        const char *name;
        std::u16string password;
        std::u16string question;
        const char *message;
    };
    const Case kCases[] = {
        {"password_33", std::u16string(33, u'x'), u"", "Password length should be shorter then 32"},
        {"question_101", u"pw", std::u16string(101, u'q'), "Question length should be shorter then 100"},
        // 12 characters, 36 bytes once stored as 8-bit text: the field holds 32.
        {"password_bytes", std::u16string(12, u'\u65E5'), u"q", "Password length should be shorter then 32"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MessageOf([&] { CreatePasswordHeader(untouched, c.password, c.question, u"a"); }), c.message);
        for (size_t i = 0; i < sizeof untouched; ++i) {
            ASSERT_EQ(reinterpret_cast<const uint8_t *>(&untouched)[i], 0x5A);
        }
    }
}

TEST(PasswordHeader, Checksums)
{
    const uint8_t six[6] = {1, 2, 3, 4, 0xFF, 0xFF};
    // Type 0 reads 1, 2, 3, 4 as the little-endian word 0x04030201 and leaves out the two 0xFF
    // bytes, which do not fill a word.
    EXPECT_EQ(CountCRC(six, 6, 0), 0x04030201u);
    EXPECT_TRUE(CheckCRC(six, 6, 0, 0x04030201u));
    EXPECT_FALSE(CheckCRC(six, 6, 0, 0x04030200u));
    // 0xBB3D is the usual check value of CRC-16/ARC for these nine digits, which ties type 1 to
    // that checksum.
    EXPECT_EQ(CountCRC("123456789", 9, 1), 0xBB3Du);
    EXPECT_EQ(CountCRC(six, 6, 7), 0u);
    EXPECT_TRUE(CheckCRC(six, 6, 7, 12345));
}

// The page checksum (type 0) is taken many bytes at a time: it must stay the XOR of the whole 32-bit
// words, one after another, for lengths on and around its strides and for data at any address; the
// bytes after the last whole word never count.
TEST(PasswordHeader, PageChecksumIsTheXorOfWholeWords)
{
    // The 64 extra bytes leave room to shift the start by up to 13 and still read 4096 bytes. The
    // fixed seed below gives the same bytes on each run, so a failing length and offset can be
    // repeated.
    std::vector<uint8_t> bytes(4096 + 64);
    uint32_t x = 99;
    for (auto &b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    const auto wordByWord = [](const uint8_t *p, int32_t length) {
        uint32_t sum = 0;
        for (int32_t i = 0; i + 4 <= length; i += 4) {
            // The word is put together from single bytes, so the reference depends neither on the
            // machine's byte order nor on the alignment of p.
            sum ^= static_cast<uint32_t>(p[i]) | static_cast<uint32_t>(p[i + 1]) << 8 |
                static_cast<uint32_t>(p[i + 2]) << 16 | static_cast<uint32_t>(p[i + 3]) << 24;
        }
        return sum;
    };
    for (const int32_t length : {0, 3, 4, 7, 8, 28, 31, 32, 33, 36, 60, 64, 68, 100, 4063, 4064, 4096}) {
        for (const size_t offset : {size_t{0}, size_t{1}, size_t{4}, size_t{13}}) {
            SCOPED_TRACE("length " + std::to_string(length) + " at offset " + std::to_string(offset));
            const uint8_t *p = bytes.data() + offset;
            EXPECT_EQ(CountCRC(p, length, 0), wordByWord(p, length));
        }
    }
    // A change in a word past the last stride, and in the bytes after the last whole word.
    std::vector<uint8_t> page(bytes.begin(), bytes.begin() + 4070);
    const uint32_t before = CountCRC(page.data(), 4070, 0);
    // 4070 bytes hold 1017 whole words, ending at byte 4067, so byte 4069 is outside the sum. Byte
    // 4065 lies in the last word, and one bit flipped there flips one bit of the XOR, so the
    // result is certain to change.
    page[4069] ^= 0x40;
    EXPECT_EQ(CountCRC(page.data(), 4070, 0), before);
    page[4065] ^= 0x40;
    EXPECT_NE(CountCRC(page.data(), 4070, 0), before);
}

std::vector<std::string> g_traceLines;
// Copies the line, because a string_view owns no text and the buffer behind it may be gone when
// the test reads the list.
void CollectTrace(std::string_view line) { g_traceLines.emplace_back(line); }

TEST(PasswordHeader, TraceNeverShowsThePassword)
{
    TPasswordHeader header;
    CreatePasswordHeader(header, u"Secret-Pw", u"", u"");
    g_traceLines.clear();
    SetArcTraceHook(CollectTrace);
    std::string key;
    const bool right = CheckPasswordCompatible(header, u"Secret-Pw", key);
    const bool wrong = CheckPasswordCompatible(header, u"Xecret-Pw", key);
    // The hook is taken off before the checks: an ASSERT that leaves the test early would
    // otherwise keep it collecting during later tests.
    SetArcTraceHook(nullptr);
    EXPECT_TRUE(right);
    EXPECT_FALSE(wrong);

    const std::vector<std::string> expectedStart = {"CheckPassword wrapper: start", "CheckPassword: start",
                                                    "CheckPassword: before decode", "Password length = 9"};
    // The next line reads up to begin() + 4, so at least four lines must be there.
    ASSERT_GE(g_traceLines.size(), expectedStart.size());
    EXPECT_EQ(std::vector<std::string>(g_traceLines.begin(), g_traceLines.begin() + 4), expectedStart);
    bool sawOk = false;
    bool sawAllNg = false;
    for (const auto &line : g_traceLines) {
        SCOPED_TRACE(line);
        // The two flags gather over the whole loop: the first outcome comes from the right
        // password, the second from the wrong one.
        sawOk = sawOk || line == "CheckPasswordCompatible: current ansi OK";
        sawAllNg = sawAllNg || line == "CheckPasswordCompatible: all NG";
        // The two passwords differ only in their first character, so this search finds a line
        // showing either of them.
        EXPECT_EQ(line.find("ecret"), std::string::npos);
        EXPECT_EQ(line.find("53 65 63"), std::string::npos); // "Sec" in hexadecimal
        EXPECT_EQ(line.find("Legacy Password HEX"), std::string::npos);
    }
    EXPECT_TRUE(sawOk);
    EXPECT_TRUE(sawAllNg);
}

} // namespace
