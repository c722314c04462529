/*
 * Checks how archive names are compared: the plain, 8-bit and length-limited comparisons, and the
 * keys that stand in for them. The key tests run a list of names through all pairs and hold the
 * keys to what the text comparison itself answers, not to fixed values. Tests of other locales
 * take a NameLocale from the host, replace one field, build a NameTableSet from it with
 * BuildNameTables and pass that set to the comparison. The host's own tables come from NameTables.
 */
#include "archive/directory/name_compare.h"
#include "archive/host/host_codepage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

namespace {

// Reduces a result to -1, 0 or 1, so that comparisons returning differences of various sizes can
// be held to one expected value: a result of -2 gives 0 - 1 = -1.
int Sign(int value) { return (value > 0) - (value < 0); }

TEST(NameComparison, EqualityFoldsAsciiOnlyAndKeepsPrefixesApart)
{
    struct Case {
        const char *name;
        const char *a;
        const char *b;
        int sign;
    };
    // Folding goes to capitals and touches ASCII letters alone. '_' is 0x5F and 'a' counts as 'A',
    // 0x41, so '_' comes after it; with folding to small letters (0x61) the sign would turn. For É
    // and é the second bytes, 0x89 and 0xA9, decide and give -1.
    const Case kCases[] = {
        {"ascii_case_folded", "Index.HTML", "index.html", 0},
        {"path_case_folded", "\\WWW\\Fmt\\Card.html", "\\www\\fmt\\card.HTML", 0},
        {"utf8_bytes_not_folded", "\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9", -1}, // "Été" vs "été"
        {"utf8_same_bytes_equal", "\xE6\x97\xA5\xE6\x9C\xAC.txt", "\xE6\x97\xA5\xE6\x9C\xAC.TXT", 0},
        {"prefix_sorts_first", "abc", "abcd", -1},
        {"prefix_before_blank_differs", "abc", "abc def", -1},
        {"trailing_blank_differs", "abc ", "abc", 1},
        {"byte_order", "a", "b", -1},
        {"letters_compare_as_upper_case", "_", "a", 1},
        {"high_bytes_after_ascii", "\xC3\xA9", "z", 1},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        std::string a = c.a;
        std::string b = c.b;
        EXPECT_EQ(Sign(Q_AnsiPCompText(a.c_str(), b.c_str())), c.sign);
        // Swapping the arguments must turn the sign round, or a sort using the comparison would
        // have no consistent order.
        EXPECT_EQ(Sign(Q_AnsiPCompText(b.c_str(), a.c_str())), -c.sign);
        EXPECT_EQ(a, c.a); // both strings are left as they were
        EXPECT_EQ(b, c.b);
    }
    // The form that respects case has to keep apart the pair that the first case above calls
    // equal.
    EXPECT_NE(Q_AnsiPCompStr("Index.HTML", "index.html"), 0);
    EXPECT_EQ(Q_AnsiPCompStr("index.html", "index.html"), 0);
}

// The directory finds a name in a folder by this key: equal keys must mean exactly equal names.
TEST(NameComparison, EqualityKeysAreEqualExactlyForEqualNames)
{
    // The list mixes names that differ in case, in a trailing blank, in length and in UTF-8 bytes.
    // The name with a capital T between two é equals the one before it, because T is ASCII, while
    // the one starting with É stays apart.
    const char *const kNames[] = {"Index.HTML",
                                  "index.html",
                                  "INDEX.HTML",
                                  "index.htm",
                                  "index.html ",
                                  "abc",
                                  "abc def",
                                  "ab",
                                  "_",
                                  "a",
                                  "A",
                                  "\xC3\x89t\xC3\xA9",
                                  "\xC3\xA9t\xC3\xA9",
                                  "\xC3\xA9T\xC3\xA9",
                                  "f500.txt",
                                  "F500.TXT",
                                  "f500.txt~0a1b2c3d.pending",
                                  ""};
    for (const char *a : kNames) {
        for (const char *b : kNames) {
            SCOPED_TRACE(std::string(a) + " / " + b);
            std::string keyA;
            std::string keyB;
            ASSERT_TRUE(TextEqualityKey(a, keyA));
            ASSERT_TRUE(TextEqualityKey(b, keyB));
            // Both directions are tested at once: a key shared by different names fails here, and
            // so do two keys for names the comparison calls equal.
            EXPECT_EQ(keyA == keyB, Q_AnsiPCompText(a, b) == 0);
        }
    }
}

// Capitals as the host makes them, but byte 1 folds onto byte 0: a character then ties with a name's
// end, and only the end's coming first tells the two apart.
uint32_t UpperFoldingOneOntoTheEnd(char *text, uint32_t length)
{
    // The text is changed in place and its length stays the same, so a character folded to zero is
    // still counted: "a\x01" becomes 'A' and 0 with length 2, not a shorter name.
    UpperAsciiInPlace(text, length);
    for (uint32_t i = 0; i < length; ++i) {
        text[i] = text[i] == '\x01' ? '\0' : text[i];
    }
    return length;
}

// A load sorts names by these keys: their byte order must be the comparison's order, on the host's
// tables, the Turkish ones (blanks, prefixes, case, bytes above 127, the dotted and dotless i) and tables
// where a character folds to the place of a name's end.
TEST(NameComparison, OrderKeysSortAsTheComparisonDoes)
{
    // Both variants start as the host's locale and change one field, so a failure in one case
    // alone points to that field.
    NameLocale turkish = HostNameLocale();
    turkish.LocaleId = kLocaleTurkish;
    NameLocale foldingToTheEnd = HostNameLocale();
    foldingToTheEnd.Upper = UpperFoldingOneOntoTheEnd;
    struct Case {
        const char *name;
        NameTableSet tables;
    };
    const Case kCases[] = {{"host", NameTables()},
                           {"turkish", BuildNameTables(turkish)},
                           {"a_character_folding_to_the_end", BuildNameTables(foldingToTheEnd)}};
    const char *const kNames[] = {"",
                                  " ",
                                  "a",
                                  "A",
                                  "a ",
                                  "a b",
                                  "ab",
                                  "aB",
                                  "b",
                                  "_",
                                  "~",
                                  "0",
                                  "9",
                                  "i",
                                  "I",
                                  "\xDD",
                                  "\xFD",
                                  "\xE7",
                                  "d",
                                  "\x01",
                                  "a\x01",
                                  "a\x01b",
                                  "\x7F",
                                  "\x80",
                                  "\xFF",
                                  "\xC3\x89t\xC3\xA9",
                                  "\xC3\xA9t\xC3\xA9",
                                  "f500.txt",
                                  "F500.TXT",
                                  "f500.txt~0a1b2c3d.pending"};
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        for (const char *a : kNames) {
            for (const char *b : kNames) {
                SCOPED_TRACE(std::string(a) + " / " + b);
                std::string keyA;
                std::string keyB;
                ASSERT_TRUE(TextOrderKey(c.tables, a, keyA));
                ASSERT_TRUE(TextOrderKey(c.tables, b, keyB));
                // string_view compares bytes as unsigned, so 0x80 and 0xFF sort after ASCII, and
                // it goes by length, so a zero byte would not cut a key short. When one key begins
                // another, the shorter comes first. Sign is needed on both sides because the two
                // may return differences of unlike size.
                EXPECT_EQ(Sign(std::string_view(keyA).compare(keyB)), Sign(AnsiPCompText(c.tables, a, b)));
            }
        }
    }
}

// A null pointer counts as an empty name on either side, with and without case. The plain forms
// are held to exact values: null against "a" gives -1 rather than the byte difference 0 - 97,
// while two real strings give the difference at their first unequal byte.
TEST(NameComparison, MissingStringsCountAsEmpty)
{
    EXPECT_EQ(Q_PCompStr(nullptr, nullptr), 0);
    EXPECT_EQ(Q_PCompStr(nullptr, ""), 0);
    EXPECT_EQ(Q_PCompStr("", nullptr), 0);
    EXPECT_EQ(Q_PCompStr(nullptr, "a"), -1);
    EXPECT_EQ(Q_PCompStr("a", nullptr), 1);
    EXPECT_EQ(Q_PCompText(nullptr, "A"), -1);
    EXPECT_EQ(Q_PCompText("ab", "AB"), 0);
    EXPECT_EQ(Q_PCompStr("ab", "ac"), 'b' - 'c');
    EXPECT_LT(Q_AnsiPCompText(nullptr, "a"), 0);
    EXPECT_EQ(Q_AnsiPCompText(nullptr, ""), 0);
}

TEST(NameComparison, LengthLimitedForms)
{
    EXPECT_EQ(Q_CompStrL("abcX", "abcY", 3), 0);
    EXPECT_LT(Q_CompStrL("abcX", "abcY", 4), 0);
    EXPECT_EQ(Q_CompTextL("ABCx", "abcy", 3), 0);
    EXPECT_EQ(Q_CompStrL("a", "b", 0), 0);
    // The limit of 10 lies past both ends, so the end of "ab" against the 'c' decides.
    EXPECT_LT(Q_CompTextL("ab", "abc", 10), 0);
    // Seven characters cover "Readme." and "README.", equal apart from case; the eighth sets 'm'
    // against 'T'.
    EXPECT_EQ(Q_AnsiCompTextL("Readme.md", "README.TXT", 7), 0);
    EXPECT_NE(Q_AnsiCompTextL("Readme.md", "README.TXT", 8), 0);
    EXPECT_NE(Q_AnsiCompStrL("Readme", "README", 6), 0);
    EXPECT_EQ(Q_AnsiCompStrL("x", "y", 0), 0);
}

TEST(NameComparison, HostTablesAreAStrictOrderOfBytes)
{
    const NameTableSet &tables = NameTables();
    EXPECT_TRUE(tables.RankMode);
    // The conversions work in place and return the text, which allows the nesting. Even the two
    // bytes of é must come through both of them unchanged.
    char text[] = "Mixed\xC3\xA9 Name";
    Q_PStrToOem(Q_PStrToAnsi(text));
    EXPECT_STREQ(text, "Mixed\xC3\xA9 Name");
}

TEST(NameComparison, TurkishTablesFoldDottedAndDotlessI)
{
    NameLocale locale = HostNameLocale();
    locale.LocaleId = kLocaleTurkish;
    const NameTableSet turkish = BuildNameTables(locale);
    ASSERT_TRUE(turkish.RankMode);
    struct Case {
        const char *name;
        const char *a;
        const char *b;
        bool equal;
    };
    const Case kCases[] = {
        {"i_and_dotted_capital_I", "i", "\xDD", true},
        {"dotless_i_and_I", "\xFD", "I", true},
        {"i_and_I", "i", "I", false},
        {"ascii_letters", "dosya", "DOSYA", true},
        {"trailing_blank_is_not_the_end", "ad ", "ad", false},
        {"blank_does_not_end_the_name", "ad soyad", "ad", false},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AnsiPCompText(turkish, c.a, c.b) == 0, c.equal);
    }
    EXPECT_LT(AnsiPCompText(turkish, "a", "\xE7"), 0); // a before ç before d in the Turkish order
    EXPECT_LT(AnsiPCompText(turkish, "\xE7", "d"), 0);
}

// Adds the ignore-case flag to whatever the caller passes, so "a" and "A" tie even when the caller
// wants case to count.
int TiedCompare(uint32_t locale, uint32_t flags, const char *s1, int len1, const char *s2, int len2)
{
    // A locale in which a letter and its capital are the same single character.
    return CompareByteStrings(locale, flags | kCompareIgnoreCase, s1, len1, s2, len2);
}

TEST(NameComparison, LocaleWithTiesUsesTheLocaleComparison)
{
    NameLocale locale = HostNameLocale();
    locale.Compare = TiedCompare;
    // Ranks need a strict order of single characters, and with a letter tied to its capital there
    // is none. RankMode must therefore come out false and the comparison go through the locale's
    // own function, whose results are expected as exactly -1, 0 and 1.
    const NameTableSet tied = BuildNameTables(locale);
    EXPECT_FALSE(tied.RankMode);
    EXPECT_EQ(AnsiPCompText(tied, "abc", "ABD"), -1);
    EXPECT_EQ(AnsiPCompText(tied, "ABC", "abc"), 0);
    EXPECT_EQ(AnsiPCompText(tied, "abd", "ABC"), 1);
    EXPECT_EQ(AnsiPCompText(tied, "abc", "abc def"), -1);
}

} // namespace
