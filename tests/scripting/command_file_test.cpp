// The command file: its lines, the list they become, and the pause argument.
#include "scripting/command_file.h"
#include "tests/scripting/test_host.h"
#include "tests/support/subprocess.h"

#include <QFile>

#include <gtest/gtest.h>

#include <climits>

namespace {

// One expected step. The text is a UTF-16 literal so that the tables can hold characters outside
// ASCII; value is 0 for a step that is no pause.
struct Item {
    int kind;
    const char16_t *text;
    int value;
};

void ExpectList(const std::vector<TCommandItem> &got, const std::vector<Item> &want)
{
    // The size has to match before the loop indexes got. A mismatch ends this helper only, and the
    // calling test goes on.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].Kind, want[i].kind);
        EXPECT_EQ(got[i].Text, QString::fromUtf16(want[i].text));
        EXPECT_EQ(got[i].Value, want[i].value);
    }
}

} // namespace

TEST(CommandFile, LinesBecomeItems)
{
    struct Case {
        const char *name;
        QStringList lines;
        std::vector<Item> want;
    };
    // The less obvious rows: a hex argument is read as 32 bits and then negated, so -$FFFFFFFF is
    // -(-1) = 1, and -$80000000 stays INT_MIN. "sleep(100)" has no blank after the word and is
    // JavaScript, while "sleep (100)" is a pause whose argument is no number, hence 0. Quotes
    // around an include path go only as a matching pair.
    const Case cases[] = {
        {"empty_and_comments", {"", "   ", "# note", "\t  # indented note"}, {}},
        {"url_keeps_case_and_blanks", {"  HTTPS://Example.com/a b  "}, {{CmdUrl, u"HTTPS://Example.com/a b", 0}}},
        {"http_url", {"http://127.0.0.1/x"}, {{CmdUrl, u"http://127.0.0.1/x", 0}}},
        {"file_url_is_javascript", {"file:///tmp/a.html"}, {{CmdJS, u"file:///tmp/a.html", 0}}},
        {"sleep_decimal", {"sleep 100"}, {{CmdSleep, u"", 100}}},
        {"sleep_capitals_and_tab", {"SLEEP\t250"}, {{CmdSleep, u"", 250}}},
        {"sleep_alone", {"sleep"}, {{CmdSleep, u"", 0}}},
        {"sleep_with_unit", {"sleep 1000ms"}, {{CmdSleep, u"", 0}}},
        {"sleep_second_word", {"sleep 1000 ms"}, {{CmdSleep, u"", 0}}},
        {"sleep_not_a_number", {"sleep abc"}, {{CmdSleep, u"", 0}}},
        {"sleep_hex", {"sleep 0x10"}, {{CmdSleep, u"", 16}}},
        {"sleep_dollar_hex", {"sleep $1F"}, {{CmdSleep, u"", 31}}},
        {"sleep_negative", {"sleep -5"}, {{CmdSleep, u"", -5}}},
        {"sleep_negative_hex", {"sleep -$10"}, {{CmdSleep, u"", -16}}},
        {"sleep_negative_hex_of_the_smallest_int", {"sleep -$80000000"}, {{CmdSleep, u"", INT_MIN}}},
        {"sleep_negative_hex_all_bits", {"sleep -$FFFFFFFF"}, {{CmdSleep, u"", 1}}},
        {"sleep_paren_is_javascript", {"sleep(100)"}, {{CmdJS, u"sleep(100)", 0}}},
        {"sleep_blank_paren_is_pause", {"sleep (100)"}, {{CmdSleep, u"", 0}}},
        {"include_plain", {"include a b.js"}, {{CmdInclude, u"a b.js", 0}}},
        {"include_single_quotes", {"include 'a b.js'"}, {{CmdInclude, u"a b.js", 0}}},
        {"include_double_quotes", {"Include \"a.js\""}, {{CmdInclude, u"a.js", 0}}},
        {"include_mixed_quotes_kept", {"include \"a.js'"}, {{CmdInclude, u"\"a.js'", 0}}},
        {"include_one_quote_kept", {"include '"}, {{CmdInclude, u"'", 0}}},
        {"include_alone", {"include"}, {{CmdInclude, u"", 0}}},
        {"javascript_with_hash", {"var a = 1; # not a comment"}, {{CmdJS, u"var a = 1; # not a comment", 0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A default pause of 0 adds no steps, so the wanted lists hold just what the lines
        // themselves give.
        ExpectList(ParseCommandLines(c.lines, 0), c.want);
    }
}

// A pause whose argument is no number stays the 0-ms pause it always was, but is named with its line: "sleep
// 1s" would otherwise pass for a second's wait. What the number rule takes is said nothing about.
TEST(CommandFile, PausesThatAreNoNumberAreNamed)
{
    struct Case {
        const char *name;
        QString line;
        int value;
        QString note; // empty: none
    };
    const Case cases[] = {
        {"seconds_unit", "sleep 1s", 0,
         "line 2: sleep 1s: 1s is not a whole number of milliseconds; the pause is 0 ms"},
        {"millisecond_word", "Sleep 1000 ms", 0,
         "line 2: Sleep 1000 ms: 1000 ms is not a whole number of milliseconds; the pause is 0 ms"},
        {"fraction", "sleep 2.5", 0, "line 2: sleep 2.5: 2.5 is not a whole number of milliseconds; the pause is 0 ms"},
        {"word", "sleep\tlong", 0,
         "line 2: sleep\tlong: long is not a whole number of milliseconds; the pause is 0 ms"},
        {"beyond_an_int", "sleep 99999999999", 0,
         "line 2: sleep 99999999999: 99999999999 is not a whole number of milliseconds; the pause is 0 ms"},
        {"nothing_follows", "sleep", 0, "line 2: sleep: no number of milliseconds follows; the pause is 0 ms"},
        {"decimal", "sleep 1500", 1500, ""},
        {"zero", "sleep 0", 0, ""},
        {"hex", "sleep 0x10", 16, ""},
        {"negative", "sleep -5", -5, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QStringList notes;
        const std::vector<TCommandItem> items = ParseCommandLines({"# a pause", c.line, "http://a/"}, 0, &notes);
        ASSERT_EQ(items.size(), 2u);
        EXPECT_EQ(items[0].Value, c.value);
        // No note means an empty list, not a list with an empty string in it.
        EXPECT_EQ(notes, c.note.isEmpty() ? QStringList() : QStringList{c.note});
    }
}

TEST(CommandFile, DefaultSleepFollowsEveryStepButAPause)
{
    const QStringList lines = {"http://a/", "sleep 100", "alert(1)", "include x.js"};
    // Four lines give seven steps: the address, the script and the include are each followed by a
    // 500-ms pause, while the written pause of 100 ms gets none after it.
    ExpectList(ParseCommandLines(lines, 500),
               {{CmdUrl, u"http://a/", 0},
                {CmdSleep, u"", 500},
                {CmdSleep, u"", 100},
                {CmdJS, u"alert(1)", 0},
                {CmdSleep, u"", 500},
                {CmdInclude, u"x.js", 0},
                {CmdSleep, u"", 500}});
    // Zero and a negative default both add nothing, which leaves the four steps of the four lines.
    for (const int none : {0, -1}) {
        SCOPED_TRACE(none);
        EXPECT_EQ(ParseCommandLines(lines, none).size(), 4u);
    }
}

TEST(CommandFile, LoadReadsUtf8WithBomAndEveryLineEnd)
{
    testsupport::TempDir dir("cmdfile");
    const QString path = QString::fromStdString(dir.path()) + "/cmd.txt";
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The three lines end in CR LF, a lone CR and LF. A BOM left in the text would keep the first
    // line from being recognised as an address, and it would become JavaScript.
    file.write("\xEF\xBB\xBFhttp://a/\r\nsleep 5\rdocument.title = '\xE6\x97\xA5'\n");
    // Closing flushes the bytes to disk before LoadCmdFile opens the file by its path.
    file.close();

    TestScriptHost host;
    // A used index and an old step are put in place to show that loading replaces the list, rather
    // than adding to it, and sets the index to -1.
    host.CommandIndex = 7;
    host.Commands.push_back(TCommandItem{CmdJS, "old", 0});
    LoadCmdFile(host, path);
    ExpectList(host.Commands, {{CmdUrl, u"http://a/", 0}, {CmdSleep, u"", 5}, {CmdJS, u"document.title = '日'", 0}});
    EXPECT_EQ(host.CommandIndex, -1);
}

// A file that cannot be read still clears the old steps, so none of them can run, but unlike a
// successful load it leaves CommandIndex at 3. LoadCmdFile lets no exception reach the caller.
TEST(CommandFile, UnreadableFileEmptiesTheListAndKeepsTheIndex)
{
    TestScriptHost host;
    host.CommandIndex = 3;
    host.Commands.push_back(TCommandItem{CmdJS, "old", 0});
    LoadCmdFile(host, "/nonexistent/cmd.txt");
    EXPECT_TRUE(host.Commands.empty());
    EXPECT_EQ(host.CommandIndex, 3);
}
