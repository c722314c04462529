/*
 * These tests check the conversion between raw bytes and their text forms: plain copy, hexadecimal
 * in both cases, Base64, UU and XX. Formats are chosen by number from a registry, and the free
 * functions look the number up and pass the work to the registered object. Fixed examples cover
 * encoding and decoding separately, round trips cover lengths around the line limits, and OpenSSL
 * serves as an independent reference for Base64. The registry and the default format are shared by
 * the whole process, so tests that change them put them back at the end.
 */
#include "archive/cipher/arc_string_format.h"

#include "tests/archive_cipher/kit_test_util.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>

namespace {

// One pair of raw bytes and text, used by the encoding and the decoding table. Both are
// std::string so that zero bytes inside them survive.
struct CodeCase {
    const char *name;
    int32_t format;
    std::string bytes;
    std::string text;
};

// "abc" splits into the six-bit values 24, 22, 9 and 35. UU adds 32 to each, giving "86)C", after
// a length character 32 + 3 = "#". XX looks the same values up in its own alphabet, where 3 is "1"
// and 24 is "M".
TEST(StringFormats, EncodeTheDocumentedForms)
{
    const CodeCase kCases[] = {
        {"hex_upper", fmtHEX, Bytes("00FF"), "00FF"},
        {"hex_lower", fmtHEXL, Bytes("00FF"), "00ff"},
        {"mime_three", fmtMIME64, "abc", "YWJj"},
        {"mime_two", fmtMIME64, "ab", "YWI="},
        {"mime_one", fmtMIME64, "a", "YQ=="},
        {"uu_three", fmtUU, "abc", "#86)C"},
        {"xx_three", fmtXX, "abc", "1MK7X"},
        {"copy", fmtCOPY, std::string("a\0b", 3), std::string("a\0b", 3)},
        {"default_is_mime", fmtDEFAULT, "abc", "YWJj"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StrToFormat(c.bytes, c.format), c.text);
    }
}

// Decoding is more lenient than encoding: prefixes, blanks and either letter case are accepted,
// and a hex digit left without a partner is dropped, so "ABC" gives the single byte AB.
TEST(StringFormats, DecodeAcceptsPrefixesCaseAndMissingPadding)
{
    const CodeCase kCases[] = {
        {"hex_0x_prefix", fmtHEX, Bytes("1F"), "0x1F"},
        {"hex_dollar_prefix", fmtHEX, Bytes("1F"), "$1F"},
        {"hex_lower_by_upper_format", fmtHEX, Bytes("1F"), "1f"},
        {"hex_last_half_dropped", fmtHEX, Bytes("AB"), "ABC"},
        {"hexl_reads_upper", fmtHEXL, Bytes("00FF"), "00FF"},
        {"hex_reads_lower", fmtHEX, Bytes("00FF"), "00ff"},
        {"hex_separators_skipped", fmtHEX, Bytes("0102"), "01 02"},
        {"hex_second_prefix_ignored", fmtHEX, Bytes("1F2A"), "$1F$2A"},
        {"mime_unpadded", fmtMIME64, "a", "YQ"},
        {"mime_blank_skipped", fmtMIME64, "abcabc", "YWJj YWJj"},
        {"uu_three", fmtUU, "abc", "#86)C"},
        {"xx_three", fmtXX, "abc", "1MK7X"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Hex(FormatToStr(c.text, c.format)), Hex(c.bytes));
    }
}

TEST(StringFormats, EveryFormatRoundTripsBytesOfManyLengths)
{
    for (int32_t format : {fmtCOPY, fmtHEX, fmtHEXL, fmtMIME64, fmtUU, fmtXX}) {
        // A UU line carries at most 45 bytes, so 44 to 46 and 90 to 91 fall on both sides of a
        // line change.
        for (size_t len : {1u, 2u, 3u, 44u, 45u, 46u, 90u, 91u, 300u}) {
            SCOPED_TRACE(std::to_string(format) + "/" + std::to_string(len));
            const std::string bytes = Filler(len, static_cast<uint32_t>(len));
            const std::string text = StrToFormat(bytes, format);
            EXPECT_TRUE(IsValidFormat(text, format));
            EXPECT_EQ(Hex(FormatToStr(text, format)), Hex(bytes));
        }
    }
}

TEST(StringFormats, Base64AgreesWithOpenSsl)
{
    for (size_t len = 1; len < 70; ++len) {
        SCOPED_TRACE(len);
        const std::string bytes = Filler(len, 99);
        // The extra byte is for the terminating zero that EVP_EncodeBlock writes but does not
        // count in its result. For 4 bytes the room is 9 and the result 8.
        std::string expected(4 * ((len + 2) / 3) + 1, '\0');
        const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(expected.data()),
                                      reinterpret_cast<const unsigned char *>(bytes.data()), static_cast<int>(len));
        expected.resize(static_cast<size_t>(n));
        // At 69 bytes the text is 92 characters long and must still have no line break.
        EXPECT_EQ(StrToFormat(bytes, fmtMIME64), expected);
    }
}

// In UU the first character is the line length plus 32, so "N" announces 78 - 32 = 46 bytes, one
// over the limit. The direct cases call the format object itself, so its own decoder has to raise
// the error.
TEST(StringFormats, ErrorsCarryTheFormatName)
{
    struct ErrCase {
        const char *name;
        std::function<void()> call;
        const char *message;
    };
    const ErrCase kCases[] = {
        {"unknown_encode", [] { StrToFormat("abc", 99); }, "String Format \"99\" not exists."},
        {"unknown_decode", [] { FormatToStr("abc", 12345); }, "String Format \"12345\" not exists."},
        {"hex_bad_char", [] { FormatToStr("0G", fmtHEX); }, "Input is not an valid Hexadecimal Format."},
        {"mime_bad_char", [] { FormatToStr("YW!j", fmtMIME64); }, "Input is not an valid MIME Base 64 Format."},
        {"uu_line_too_long", [] { FormatToStr("N86)C", fmtUU); }, "Input is not an valid UU Coding Format."},
        {"uu_direct_bad_length", [] { TStringFormat_UU::Class()->ToStr("~abc"); },
         "Input is not an valid UU Coding Format."},
        {"xx_direct_bad_length", [] { TStringFormat_XX::Class()->ToStr("!abc"); },
         "Input is not an valid XX Coding Format."},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        try {
            c.call();
            ADD_FAILURE() << "no exception";
        } catch (const EStringFormat &e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

// Empty input is answered before the format number is looked up, and format 0 gives an empty
// result instead of an error.
TEST(StringFormats, EmptyOrNullInputGivesEmptyNotAnError)
{
    EXPECT_EQ(StrToFormat(nullptr, 5, fmtHEX), "");
    EXPECT_EQ(StrToFormat("abc", 0, fmtHEX), "");
    EXPECT_EQ(StrToFormat("abc", 3, 0), "");
    EXPECT_EQ(StrToFormat("", 99), ""); // no error even for an unknown number
    EXPECT_EQ(FormatToStr("", 99), "");
    // A negative length reads up to the first zero byte.
    EXPECT_EQ(StrToFormat("ab\0cd", -1, fmtHEX), "6162");
}

TEST(StringFormats, ValidityChecks)
{
    EXPECT_TRUE(IsValidFormat("", 99));
    // An unknown number makes a non-empty text invalid; unlike the conversions, this check does
    // not throw.
    EXPECT_FALSE(IsValidFormat("00", 99));
    EXPECT_TRUE(IsValidFormat("0x1F, $2A", fmtHEX));
    EXPECT_FALSE(IsValidFormat("zz", fmtHEX));
    // Read as a UU line, "anything" would announce 97 - 32 = 65 bytes, so this function does not
    // judge its argument as encoded text.
    EXPECT_TRUE(IsValidString("anything", fmtUU));
    // A uuencoded text must end at a line end: "#86)" lacks the last character of its line.
    EXPECT_FALSE(IsValidFormat("#86)", fmtUU));
    // The backquote is the UU character for length zero.
    EXPECT_TRUE(IsValidFormat("#86)C`", fmtUU)); // an empty line after the first
}

TEST(StringFormats, DefaultFormatFallsBackToBase64)
{
    SetDefaultStringFormat(fmtHEX);
    EXPECT_EQ(DefaultStringFormat(), fmtHEX);
    EXPECT_EQ(StrToFormat("a", fmtDEFAULT), "61");
    // An unknown number selects Base64 and does not keep the hex setting made before it.
    SetDefaultStringFormat(777);
    EXPECT_EQ(DefaultStringFormat(), fmtMIME64);
    // Set to hex first, so that the reset by fmtDEFAULT has something to undo.
    SetDefaultStringFormat(fmtHEX);
    SetDefaultStringFormat(fmtDEFAULT);
    EXPECT_EQ(DefaultStringFormat(), fmtMIME64);
}

class ReversedHex : public TStringFormat_HEX
{
public:
    std::string Name() const override { return "Reversed"; }
    std::string StrTo(std::string_view Value) const override
    {
        std::string s = TStringFormat_HEX::StrTo(Value);
        return std::string(s.rbegin(), s.rend());
    }
};

TEST(StringFormats, RegistryListsInOrderAndReplacesByNumber)
{
    std::vector<std::pair<std::string, TStringFormatClass>> list;
    GetStringFormats(&list);
    ASSERT_EQ(list.size(), 6u);
    EXPECT_EQ(list[0].first, "copy Input to Output");
    EXPECT_EQ(list[1].first, "Hexadecimal");
    EXPECT_EQ(list[2].first, "Hexadecimal lowercase");
    EXPECT_EQ(list[3].first, "MIME Base 64");
    EXPECT_EQ(list[4].first, "UU Coding");
    EXPECT_EQ(list[5].first, "XX Coding");
    GetStringFormats(nullptr);

    // The registry hands back this very address, so the object has to outlive its registration.
    static const ReversedHex reversed;
    RegisterStringFormats({&reversed});
    EXPECT_EQ(StringFormat(fmtHEX), &reversed);
    EXPECT_EQ(StrToFormat(Bytes("12"), fmtHEX), "21");
    // Later tests in the process rely on the standard hex format being in place again.
    RegisterStringFormats({TStringFormat_HEX::Class()});
    EXPECT_EQ(StringFormat(fmtHEX), TStringFormat_HEX::Class());
    list.clear();
    GetStringFormats(&list);
    // Still six entries: registering under a number already in use replaces the old entry.
    EXPECT_EQ(list.size(), 6u);
}

TEST(StringFormats, ConvertFormat)
{
    EXPECT_EQ(ConvertFormat("616263", fmtHEX, fmtMIME64), "YWJj");
    EXPECT_EQ(ConvertFormat("YWJj", fmtMIME64, fmtHEXL), "616263");
    // With equal source and target formats the text comes back unread, even when it is not valid
    // in that format.
    EXPECT_EQ(ConvertFormat("not even hex", fmtHEX, fmtHEX), "not even hex");
    EXPECT_EQ(ConvertFormat("616263", 0, fmtHEX), "");
}

TEST(StringFormats, LineAndBlockHelpers)
{
    const std::string s128(128, 'x');
    const std::string s64(64, 'x');
    // Once the text is longer than one line, each full line gets a break, the last one too. Text
    // of exactly one line gets none, and neither does a shorter rest at the end.
    EXPECT_EQ(InsertCR(s128, 64), s64 + "\r\n" + s64 + "\r\n");
    EXPECT_EQ(InsertCR(s64, 64), s64);
    EXPECT_EQ(InsertCR("abcde", 2), "ab\r\ncd\r\ne");
    EXPECT_EQ(InsertCR("abc", 0), "abc");
    EXPECT_EQ(DeleteCR("ab\r\ncd\ne\r"), "abcde");

    EXPECT_EQ(InsertBlocks("abcde", "[", "]", 2), "[ab][cd][e]");
    // Text that fits into one block is returned without markers.
    EXPECT_EQ(InsertBlocks("abc", "[", "]", 3), "abc");
    EXPECT_EQ(RemoveBlocks("[ab][cd][e]", "[", "]"), "abcde");
    // Text between blocks is dropped, and a block that is never closed runs to the end of the
    // input.
    EXPECT_EQ(RemoveBlocks("junk[ab]junk[cd", "[", "]"), "abcd");
    // With an empty start marker a block begins directly after the previous end marker.
    EXPECT_EQ(RemoveBlocks("ab]cd]", "", "]"), "abcd");
    EXPECT_EQ(RemoveBlocks("no blocks", "[", "]"), "");
}

} // namespace
