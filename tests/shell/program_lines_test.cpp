// What the program says on standard error when it ends otherwise than with 0: every line of its own in one
// form, "quorvel: …", the last one with the status it ends with, "(exit status N)", in the user's words:
// no name of a function of the program, of the archive engine's classes, or of a command to the browser by
// its id (the log keeps those). A quoted line of the program's own design stays as it is, with what it
// lacks after it.
#include "platform/user_line.h"
#include "tests/shell/program_test_util.h"
#include "tests/shell/shell_test_util.h"
#include "tests/shell/test_browser.h"
#include "tests/support/loopback_http.h"
#include "tests/support/subprocess.h"

#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

using namespace shelltest;
using testsupport::TempDir;
using testsupport::WaitUntil;

namespace {

// A page whose thread stays busy for 15 s from its load on: what the program asks of it then goes
// unanswered within a short ReplyTimeout.
const char kBusyPage[] = "<!doctype html><body><pre>busy page</pre><script>"
                         "addEventListener('load', () => setTimeout(() => {"
                         " const until = Date.now() + 15000; while (Date.now() < until) {} }, 0));"
                         "</script></body>";

enum class Setup {
    None,
    FirstInstance, // an instance already runs on the folder (waiting for init-cdp)
};

struct Case {
    const char *name;
    std::vector<std::string> args; // after the program's path
    Setup setup;
    const char *settings; // more lines of [Browser]; {missing} is a browser that is not there
    const char *script;   // cmd.txt (nullptr: none); {busy} is the busy page's address
    int status;
    const char *want; // in standard error; DIR is the program folder
};

// Every line of the program's own begins "quorvel: " (but the usage hint after a usage error), the last
// ends with the exit status, and none names the program's functions or the browser's command ids.
void ExpectTheForm(const QString &said, int status)
{
    const QStringList lines = said.split(u'\n', Qt::SkipEmptyParts);
    ASSERT_FALSE(lines.isEmpty());
    for (const QString &line : lines) {
        if (line == QLatin1String("Try 'quorvel --help' for more information."))
            continue;
        EXPECT_TRUE(line.startsWith(QLatin1String("quorvel: "))) << line.toStdString();
    }
    const QString last = status == 2 ? lines.front() : lines.back();
    EXPECT_TRUE(last.endsWith(QStringLiteral(" (exit status %1)").arg(status))) << said.toStdString();
    EXPECT_EQ(said.count(QLatin1String("(exit status ")), 1) << said.toStdString();
    static const QRegularExpression kInternal(
        QStringLiteral("[A-Za-z0-9]+ - Error |InitCDPOnce|LoadCmdFile|EvalJS|id=\\d|\\bT[A-Z][A-Za-z]+\\.[A-Za-z]+ - |"
                       "\\(status \\d"));
    EXPECT_FALSE(said.contains(kInternal)) << said.toStdString();
    // A name that is missing leaves no blank before its colon.
    EXPECT_FALSE(said.contains(QLatin1String(" : "))) << said.toStdString();
}

} // namespace

TEST(ProgramLines, EveryEndIsSaidInOneFormInTheUsersWords)
{
    testsupport::LoopbackHttpServer site;
    site.server().Get("/busy", [](const httplib::Request &, httplib::Response &res) {
        res.set_content(kBusyPage, "text/html; charset=utf-8");
    });
    ASSERT_TRUE(site.Start());
    const std::string busy = site.url("/busy");

    const Case cases[] = {
        {"usage", {"--bogus"}, Setup::None, "", "1\r\n", 2, "quorvel: unknown option '--bogus' (exit status 2)\n"},
        {"post_without_an_instance",
         {"--post", "advance"},
         Setup::None,
         "",
         "1\r\n",
         1,
         "quorvel: --post advance: no instance runs on the program folder DIR/ (start one there, or name its "
         "folder with --home) (exit status 1)\n"},
        {"script_missing",
         {},
         Setup::None,
         "",
         nullptr,
         3,
         "quorvel: the run could not start: DIR/cmd.txt is missing (exit status 3)\n"},
        // The browser's path is what the design's line lacks.
        {"browser_missing",
         {},
         Setup::None,
         "{missing}",
         "1\r\n",
         3,
         "quorvel: the run could not start: Chrome起動に失敗: No such file or directory (the browser "
         "DIR/no-such-browser that [Browser] ChromePath names) (exit status 3)\n"},
        {"javascript_step_unanswered",
         {},
         Setup::None,
         "ReplyTimeout=3000\r\n",
         "new Promise(() => {})\r\n",
         4,
         "quorvel: not every step ran: step 1: the browser gave no answer within 3000 ms (exit status 4)\n"},
        {"include_without_a_name",
         {},
         Setup::None,
         "",
         "include <#nosuch>\r\n",
         4,
         "quorvel: not every step ran: step 1: include: no file named (the line's name <#nosuch> came out "
         "empty) (exit status 4)\n"},
        {"text_unanswered",
         {},
         Setup::None,
         "ReplyTimeout=5000\r\nTimeout=25000\r\n",
         "{busy}\r\n",
         5,
         "the browser gave no answer within 5000 ms"},
        {"second_start",
         {},
         Setup::FirstInstance,
         "",
         "1\r\n",
         6,
         "runs on the program folder DIR/; this start ends (exit status 6)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestBrowser browser;
        TempDir dir;
        ::chmod(dir.path().c_str(), 0755);
        const std::string app = dir / "app";
        const std::string exe = CopyProgramInto(app, 0755);
        ASSERT_FALSE(exe.empty());
        // {missing} in the settings: the browser is named where there is none.
        const bool missing = QByteArray(c.settings).contains("{missing}");
        QByteArray config = browser.Config(QByteArray(c.settings).replace("{missing}", ""));
        if (missing)
            config.replace(QByteArray::fromStdString(browser.wrapper),
                           QByteArray::fromStdString(app + "/no-such-browser"));
        // The first instance waits for init-cdp, and stays.
        config.replace("AutoStartCDP=1\r\n",
                       c.setup == Setup::FirstInstance ? "AutoStartCDP=0\r\n" : "AutoStartCDP=1\r\nQuit=1\r\n");
        WriteFile(app + "/config.ini", config);
        if (c.script)
            WriteFile(app + "/cmd.txt", QByteArray(c.script).replace("{busy}", QByteArray::fromStdString(busy)));
        ::mkdir((app + "/include").c_str(), 0755);

        ChildEnvironment env;
        env.Set("QT_QPA_PLATFORM", "offscreen");
        testsupport::Subprocess first;
        if (c.setup == Setup::FirstInstance) {
            std::string error;
            ASSERT_TRUE(first.Start({exe}, dir / "first.txt", &error)) << error;
            ASSERT_TRUE(WaitUntil([&] { return !ReadFile(app + "/quorvel.lock").isEmpty(); }));
        }
        std::vector<std::string> argv{exe};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(RunToEnd(argv, dir / "stderr.txt"), c.status);
        const QString said = QString::fromUtf8(ReadFile(dir / "stderr.txt"));
        ExpectTheForm(said, c.status);
        EXPECT_TRUE(said.contains(QString::fromUtf8(c.want).replace(QLatin1String("DIR"), Q(app))))
            << said.toStdString();
        if (c.setup == Setup::FirstInstance) {
            // The first ends by a stop request, and says so in the same form.
            ::kill(first.pid(), SIGTERM);
            int status = -1;
            EXPECT_TRUE(first.WaitExit(&status));
            EXPECT_EQ(status, 128 + SIGTERM);
            const QString firstSaid = QString::fromUtf8(ReadFile(dir / "first.txt"));
            ExpectTheForm(firstSaid, 128 + SIGTERM);
            EXPECT_TRUE(firstSaid.endsWith(QLatin1String("quorvel: stopped by signal 15, SIGTERM (exit status 143)\n")))
                << firstSaid.toStdString();
        }
        EXPECT_TRUE(WaitUntil([&] { return browser.Left().empty(); })) << "a browser process was left";
    }
}

// A line of the log in the user's words: the log's names left out or said in words, the rest as it is.
TEST(RunReport, LinesAreInTheUsersWords)
{
    struct Row {
        const char *name;
        const char *logged;
        const char *said;
    };
    const Row rows[] = {
        {"script_error", "LoadCmdFile - Error /p/cmd.txt is missing", "/p/cmd.txt is missing"},
        {"session_error", "InitCDPOnce Error: getTargets: JSON parse error",
         "the browser session could not start: getTargets: JSON parse error"},
        {"quoted_design_line_stays", "Chrome起動に失敗: No such file or directory (the browser /x that …)",
         "Chrome起動に失敗: No such file or directory (the browser /x that …)"},
        {"reply_timeout", "step 2: EvalJS timeout: no reply to id=3008 within 30000 ms",
         "step 2: the browser gave no answer within 30000 ms"},
        {"crash", "step 2: EvalJS: the page has crashed (no reply to id=12)", "step 2: the page has crashed"},
        {"snapshot",
         "the page's text was not written: CaptureCurrentPageSnapshot Error: EvalJS timeout: no reply "
         "to id=7 within 2000 ms",
         "the page's text was not written: the page could not be read: the browser gave no answer within 2000 ms"},
        {"wrong_archive_password",
         "no archive opens behind /p/quorvel (TPageFileManager.Create - invalid password specified, file name = "
         "\"/p/quorvel\")",
         "no archive opens behind /p/quorvel (wrong password for \"/p/quorvel\")"},
        {"other_archive_message", "(TPageFileManager.Create - can not create file \"/p/a\")",
         "(can not create file \"/p/a\")"},
        {"plain", "the page did not load: net::ERR_CONNECTION_REFUSED",
         "the page did not load: net::ERR_CONNECTION_REFUSED"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(InUsersWords(QString::fromUtf8(row.logged)), QString::fromUtf8(row.said));
    }
}
