/*
 * Checks the text helpers for escaping strings into JSON and JavaScript literals, splitting text
 * at a delimiter, and writing a UTF-8 file. The escaping and SplitPart tests run tables of named
 * rows, and both escaping tests share one row type. Script literals are also parsed back as JSON,
 * so a wrong expected text in a row cannot pass unnoticed. The file test reads raw bytes back from
 * a temporary folder.
 */
#include "platform/text_helpers.h"

#include "platform/json_reader.h"
#include "tests/support/subprocess.h"

#include <QFile>
#include <gtest/gtest.h>

namespace {

struct EscapeCase {
    const char *name;
    // Rows with U+0000 build this from a QChar, since a null-terminated source such as fromUtf16
    // would stop at that character and test an empty string.
    QString input;
    QString literal; // JsonStringLiteral
};

TEST(JsonStringLiteral, EscapesExactlyTheTableAndJsonEscapeDropsTheQuotes)
{
    const EscapeCase kCases[] = {
        {"empty", u""_qs, u"\"\""_qs},
        {"one_quote", u"\""_qs, u"\"\\\"\""_qs},
        {"backslash", u"a\\b"_qs, u"\"a\\\\b\""_qs},
        {"short_forms", QString::fromUtf16(u"\b\t\n\f\r"), u"\"\\b\\t\\n\\f\\r\""_qs},
        {"u0001", QString(QChar(0x01)), u"\"\\u0001\""_qs},
        {"u001f_upper_hex", QString(QChar(0x1F)), u"\"\\u001F\""_qs},
        {"escape_char", QString(QChar(0x1B)), u"\"\\u001B\""_qs},
        {"nul", QString(QChar(0x00)), u"\"\\u0000\""_qs},
        {"solidus_kept", u"a/b"_qs, u"\"a/b\""_qs},
        {"del_and_latin_kept", QString::fromUtf16(u"\u007F\u00E9"), QString::fromUtf16(u"\"\u007F\u00E9\"")},
        {"japanese_kept", u"起動完了"_qs, u"\"起動完了\""_qs},
        {"lone_surrogate_kept", QString(QChar(0xD800)), QString(u'"') + QChar(0xD800) + u'"'},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(JsonStringLiteral(c.input), c.literal);
        // Dropping the first and last character leaves the body: a 4-character literal gives
        // mid(1, 2), and the empty one, just two quotes, gives mid(1, 0).
        EXPECT_EQ(JsonEscape(c.input), c.literal.mid(1, c.literal.size() - 2));
    }
}

TEST(JsStringLiteral, EscapesWhatCanEndTheLiteralOrItsScriptElement)
{
    // A less-than sign is escaped before /script or !-- and kept elsewhere, so the comment_open
    // row changes its first one and leaves the second. U+007F is escaped here, while
    // JsonStringLiteral keeps it.
    const EscapeCase kCases[] = {
        {"empty", u""_qs, u"\"\""_qs},
        {"backslash_then_quote", u"\\\""_qs, u"\"\\\\\\\"\""_qs},
        {"single_quote_kept", u"it's"_qs, u"\"it's\""_qs},
        {"cr_lf_tab", u"a\r\nb\tc"_qs, u"\"a\\r\\nb\\tc\""_qs},
        {"nul_and_escape", QString(QChar(0)) + QChar(0x1B), u"\"\\u0000\\u001B\""_qs},
        {"line_separators", QString::fromUtf16(u"a\u2028b\u2029c"), u"\"a\\u2028b\\u2029c\""_qs},
        {"del_and_c1", QString::fromUtf16(u"\u007F\u0085"), u"\"\\u007F\\u0085\""_qs},
        {"script_end", u"</script><script>x()</script>"_qs, u"\"\\u003C/script><script>x()\\u003C/script>\""_qs},
        {"comment_open", u"<!--<script>"_qs, u"\"\\u003C!--<script>\""_qs},
        {"lone_angle_kept", u"a<b, c>d, <"_qs, u"\"a<b, c>d, <\""_qs},
        {"japanese_kept", u"起動完了"_qs, u"\"起動完了\""_qs},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        const QString literal = JsStringLiteral(c.input);
        EXPECT_EQ(literal, c.literal);
        // Only escapes JSON knows too: the literal reads back as the text.
        JsonDocument doc;
        // ASSERT stops the test on a failed parse, because the next line dereferences the root.
        ASSERT_TRUE(doc.Parse(literal));
        EXPECT_EQ(JsonMemberText(*doc.Root()), c.input);
    }
}

struct SplitCase {
    const char *name;
    QString text;
    QString delimiter;
    int index;
    // Compared as UTF-8 bytes. QByteArray treats null and empty as equal, so an empty value here
    // accepts either.
    QByteArray want;
};

TEST(SplitPart, CutsAtTheDelimiterAndKeepsLineBreaks)
{
    // A lone CR separates fields like the delimiter does: a, CR, b|c has b at index 1. A CR
    // directly before the delimiter counts with it as one break, otherwise index 1 of that row
    // would be empty. CRLF and LF stay inside their field.
    const SplitCase kCases[] = {
        {"first", u"a|b|c"_qs, u"|"_qs, 0, "a"},
        {"last", u"a|b|c"_qs, u"|"_qs, 2, "c"},
        {"past_end", u"a|b|c"_qs, u"|"_qs, 3, ""},
        {"negative", u"a|b|c"_qs, u"|"_qs, -1, ""},
        {"crlf_inside_field", u"x|one\r\ntwo"_qs, u"|"_qs, 1, "one\r\ntwo"},
        {"lf_inside_field", u"x|one\ntwo"_qs, u"|"_qs, 1, "one\ntwo"},
        {"trailing_delimiter", u"a|"_qs, u"|"_qs, 1, ""},
        {"empty_text", u""_qs, u"|"_qs, 0, ""},
        {"empty_delimiter_whole", u"a|b\r\nc"_qs, u""_qs, 0, "a|b\r\nc"},
        {"empty_delimiter_second", u"a|b"_qs, u""_qs, 1, ""},
        {"marker_in_text_becomes_lf", u"a<br_n />b"_qs, u"|"_qs, 0, "a\nb"},
        {"lone_cr_ends_field", u"a\rb|c"_qs, u"|"_qs, 1, "b"},
        {"cr_before_delimiter_one_break", u"a\r|b"_qs, u"|"_qs, 1, "b"},
        {"multi_char_delimiter", u"k=v&&x=y"_qs, u"&&"_qs, 1, "x=y"},
        {"case_sensitive_delimiter", u"aXbxc"_qs, u"x"_qs, 1, "c"},
        {"utf8_result", u"名前|値"_qs, u"|"_qs, 1, "値"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SplitPart(c.text, c.delimiter, c.index), c.want);
    }
}

TEST(SplitToStringList, GivesOneMoreItemThanSeparators)
{
    // Three separators give four items, the empty ones in the middle and at the end included.
    EXPECT_EQ(SplitToStringList(u"a;;b;"_qs, u";"_qs), (QStringList{u"a"_qs, u""_qs, u"b"_qs, u""_qs}));
    EXPECT_EQ(SplitToStringList(u";a"_qs, u";"_qs), (QStringList{u""_qs, u"a"_qs}));
    EXPECT_EQ(SplitToStringList(u"abc"_qs, u";"_qs), QStringList{u"abc"_qs});
    EXPECT_EQ(SplitToStringList(u"s1\n--\ns2"_qs, u"\n--\n"_qs), (QStringList{u"s1"_qs, u"s2"_qs}));
    // Empty text gives no items at all, not one empty item.
    EXPECT_TRUE(SplitToStringList(u""_qs, u";"_qs).isEmpty());
    // An empty separator also gives an empty list, whereas SplitPart returns the whole text at
    // index 0.
    EXPECT_TRUE(SplitToStringList(u"abc"_qs, u""_qs).isEmpty());
}

QByteArray ReadWritten(const std::string &path)
{
    QFile f(QString::fromStdString(path));
    // The marker keeps a file that cannot be opened distinct from one that is empty.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

TEST(WriteTextFileUtf8, WritesBomAndUtf8OrFails)
{
    testsupport::TempDir dir;
    const std::string path = dir / "out.txt";
    // Empty text still produces the three BOM bytes.
    ASSERT_TRUE(WriteTextFileUtf8(QString::fromStdString(path), u""_qs));
    EXPECT_EQ(ReadWritten(path), QByteArray("\xEF\xBB\xBF"));
    ASSERT_TRUE(WriteTextFileUtf8(QString::fromStdString(path), u"日本"_qs));
    EXPECT_EQ(ReadWritten(path), QByteArray("\xEF\xBB\xBF") + u"日本"_qs.toUtf8()); // truncated, not appended
    // The parent folder does not exist, so the write must report failure and not create it.
    EXPECT_FALSE(WriteTextFileUtf8(QString::fromStdString(dir / "missing/out.txt"), u"x"_qs));
}

} // namespace
