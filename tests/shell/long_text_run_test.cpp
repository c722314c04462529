// Unattended runs of the program itself on a page whose text is one long line: the text reaches
// output/text.txt whole and the run goes on as it does for a text of the same size in many lines, with the
// stop signal heard at once; the page-text box shows a bounded part of it (PageTextMemo).
#include "shell/bounded_memo.h"
#include "tests/shell/program_test_util.h"
#include "tests/shell/shell_test_util.h"
#include "tests/shell/test_browser.h"
#include "tests/support/loopback_http.h"
#include "tests/support/subprocess.h"

#include <QPlainTextEdit>

#include <gtest/gtest.h>

#include <csignal>
#include <ostream>

using namespace shelltest;
using testsupport::WaitUntil;

namespace {

constexpr int kTextChars = 4 << 20;

// kTextChars characters of text in lines of `lineChars` (the last one shorter), LF between them.
std::string TextOf(int lineChars)
{
    std::string text;
    text.reserve(kTextChars);
    for (int i = 0; static_cast<int>(text.size()) < kTextChars; ++i) {
        if (!text.empty())
            text += '\n';
        const int left = kTextChars - static_cast<int>(text.size());
        text += std::string(std::min(lineChars, left), static_cast<char>('a' + i % 26));
    }
    return text;
}

QByteArray AsTextFile(const std::string &text) { return QByteArray::fromStdString(text).replace("\n", "\r\n"); }

struct LongTextRow {
    const char *name;
    int lineChars;
    const char *script; // {page} stands for the page's address
    bool stop;          // SIGTERM once output/text.txt holds the page's text
    int status;
};

void PrintTo(const LongTextRow &row, std::ostream *out) { *out << row.name; }

class LongTextRun : public testing::TestWithParam<LongTextRow>
{};

TEST_P(LongTextRun, EndsWithTheTextWhole)
{
    const LongTextRow &row = GetParam();
    const std::string text = TextOf(row.lineChars);
    testsupport::LoopbackHttpServer site;
    site.server().Get("/page", [&text](const httplib::Request &, httplib::Response &res) {
        res.set_content("<!doctype html><body><pre>" + text + "</pre></body>", "text/html; charset=utf-8");
    });
    ASSERT_TRUE(site.Start());
    TestBrowser browser;
    // The page may take long to load on a slow build; the run is ended by its own events, not by a limit.
    Installed app(browser.Config("Quit=1\r\nTimeout=600000\r\n"));
    std::string script = row.script;
    script.replace(script.find("{page}"), 6, site.url("/page"));
    WriteFile(app.dir / "cmd.txt", QByteArray::fromStdString(script));
    const std::string output = app.dir / "output";
    const QByteArray want = AsTextFile(text);

    ChildEnvironment env;
    env.Set("QT_QPA_PLATFORM", "offscreen");
    testsupport::Subprocess program;
    std::string error;
    const std::string programOutput = app.dir / "program-output.txt";
    ASSERT_TRUE(program.Start({app.exe}, programOutput, &error)) << error;
    if (row.stop) {
        ASSERT_TRUE(WaitUntil([&] { return ReadFile(output + "/text.txt") == want; })) << app.Log().toStdString();
        ::kill(program.pid(), SIGTERM);
    }
    int status = -1;
    EXPECT_TRUE(program.WaitExit(&status)) << "the program did not end";
    EXPECT_EQ(status, row.status) << app.Log().right(4000).toStdString();
    const QByteArray written = ReadFile(output + "/text.txt");
    EXPECT_TRUE(written == want) << written.size() << " bytes, " << want.size() << " wanted";
    const QString said = QString::fromUtf8(ReadFile(programOutput));
    // The window took the signal itself, as soon as it came: the program never had to end it for it.
    EXPECT_FALSE(said.contains(QStringLiteral("did not begin to end in time"))) << said.toStdString();
    EXPECT_TRUE(browser.AllGone());
    program.Stop();
}

const LongTextRow kRows[] = {
    {"many_lines", 100, "{page}\r\n", false, 0},
    {"one_long_line", kTextChars, "{page}\r\n", false, 0},
    {"stopped_after_one_long_line", kTextChars, "{page}\r\nsleep 600000\r\n", true, 128 + SIGTERM},
};

INSTANTIATE_TEST_SUITE_P(Rows, LongTextRun, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<LongTextRow> &row) { return std::string(row.param.name); });

// What the page-text box holds: a bounded part of any text, and nothing while it cannot be seen.
TEST(PageTextMemo, ShowsABoundedPartWhenSeen)
{
    const QString surrogatePair = QString::fromUtf8("\xF0\x9F\x98\x80");
    struct Case {
        const char *name;
        QString text;
        QString startsWith; // what the box begins with
        bool whole;         // the box holds the text as it is
    };
    const Case cases[] = {
        {"short_text_whole", QStringLiteral("first\r\nsecond\r\n"), QStringLiteral("first\r\nsecond"), true},
        {"one_long_line", QString(16 << 20, u'x'), QString(kPageTextLineChars, u'x') + QChar(0x2026), false},
        {"many_short_lines", QStringLiteral("0123456789\r\n").repeated(1 << 20), QStringLiteral("0123456789\r\n0"),
         false},
        {"long_line_among_short_ones", QStringLiteral("a\r\n") + QString(100000, u'y') + QStringLiteral("\r\nb"),
         QStringLiteral("a\r\n") + QString(kPageTextLineChars, u'y') + QChar(0x2026) + QStringLiteral("\r\nb"), false},
        {"pair_at_the_cut_kept_whole", QString(kPageTextLineChars - 1, u'z') + surrogatePair + QString(10, u'z'),
         QString(kPageTextLineChars - 1, u'z') + QChar(0x2026), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QPlainTextEdit memo;
        PageTextMemo shown(&memo);
        shown.SetText(c.text);
        EXPECT_TRUE(memo.document()->isEmpty()) << "a box nobody sees took the text";
        memo.show();
        const QString held = memo.toPlainText().remove(u'\r');
        EXPECT_LE(held.size(), kPageTextShownChars + 4);
        EXPECT_TRUE(held.startsWith(QString(c.startsWith).remove(u'\r'))) << held.left(80).toStdString();
        if (c.whole) {
            EXPECT_EQ(held, QString(c.text).remove(u'\r'));
        }
        for (const QString &line : held.split(u'\n'))
            EXPECT_LE(line.size(), kPageTextLineChars + 1);
        // Once seen, a new text is shown at once.
        shown.SetText(QStringLiteral("next page"));
        EXPECT_EQ(memo.toPlainText(), QStringLiteral("next page"));
    }
    // A text another part of the window gave the box while it was hidden (the risk check's answer) is
    // not replaced by an older page text when the box is shown.
    QPlainTextEdit memo;
    PageTextMemo shown(&memo);
    shown.SetText(QStringLiteral("page text"));
    memo.setPlainText(QStringLiteral("answer"));
    memo.show();
    EXPECT_EQ(memo.toPlainText(), QStringLiteral("answer"));
}

} // namespace
