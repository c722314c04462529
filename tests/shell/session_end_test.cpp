// Every way the program or its main window ends, with a real browser attached: nothing of the session
// outlives the window (the reader posts to no freed window) and no browser process outlives the program.
#include "cdp/cdp_eval.h"
#include "cdp/cdp_reader_thread.h"
#include "cdp/cdp_session.h"
#include "cdp/devtools_session.h"
#include "shell/form1.h"
#include "shell/startup_rules.h"
#include "tests/shell/program_test_util.h"
#include "tests/shell/shell_test_util.h"
#include "tests/support/chromium.h"
#include "tests/support/subprocess.h"

#include <QCoreApplication>
#include <QPlainTextEdit>

#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

using namespace shelltest;
using namespace std::chrono_literals;
using testsupport::ProcessesMentioning;
using testsupport::TempDir;
using testsupport::WaitUntil;

namespace {

// The reader's posts, the console events of a page that logs without pause, reach the window.
void KeepThePageTalking(TForm1 &form)
{
    ASSERT_TRUE(PumpUntil([] { return g_CDPSession.CDPReady; }));
    EvalJS(g_CDPConn, StrGSession1, "setInterval(() => console.log('tick'), 1), 1");
    ASSERT_TRUE(PumpUntil([&] { return form.Memo1->toPlainText().count("[console/log]") >= 20; }));
}

} // namespace

TEST(MainWindowSessionEnd, EveryWayTheWindowGoesEndsReaderAndBrowserFirst)
{
    enum class How { Close, FailingCloseStep, FatalStart };
    struct Case {
        const char *name;
        How how;
        bool closeSucceeds;
    };
    const Case cases[] = {
        {"normal_close", How::Close, true},
        {"failing_close_step", How::FailingCloseStep, false},
        {"fatal_start", How::FatalStart, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        TestBrowser browser;
        WriteFile(dir / "config.ini", browser.Config());
        DevTools().Reset();
        auto form = std::make_unique<TForm1>(Q(dir.path()) + u'/');
        // Never shown: the session starts all the same.
        KeepThePageTalking(*form);
        browser.NoteGroup();
        ASSERT_NE(browser.Main(), 0);

        switch (c.how) {
        case How::Close:
        case How::FailingCloseStep:
            if (c.how == How::FailingCloseStep) {
                ASSERT_EQ(::chmod((dir / "config.ini").c_str(), 0444), 0);
            }
            EXPECT_EQ(form->FormClose(), c.closeSucceeds);
            // The window is still there: the session is not.
            EXPECT_FALSE(g_CDPReader);
            form.reset();
            break;
        case How::FatalStart: {
            QString reported;
            const int status = RunGuarded(
                [&]() -> int {
                    auto owned = std::move(form);
                    throw std::runtime_error("start-up failed");
                },
                [&](const QString &message) { reported = message; });
            EXPECT_EQ(status, 1);
            EXPECT_EQ(reported, "start-up failed");
            break;
        }
        }
        EXPECT_FALSE(g_CDPReader);
        EXPECT_FALSE(g_CDPConn.WebSocket);
        // Whatever was still queued or in flight finds no window (a post to the freed one would be caught
        // by the address sanitizer here).
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents();
        EXPECT_TRUE(browser.AllGone()) << browser.Left().size() << " browser processes left";
        if (c.how == How::FailingCloseStep) {
            EXPECT_TRUE(DayLog(dir).contains("FormClose - Error "));
        }
    }
    DevTools().Reset();
}

// The program itself, run unattended on a script, ended in every way that can end it.
TEST(ProgramSessionEnd, NoBrowserOutlivesTheProgram)
{
    enum class End { PostAdvance, SigTerm, SigInt, KillBrowser, FreezeBrowser, KillProgram, BrowserSilent };
    struct Case {
        const char *name;
        End end;
        bool readOnlyConfig; // the window position cannot be saved at close
        int wantStatus;
        const char *wantLog;
    };
    const Case cases[] = {
        {"normal_quit", End::PostAdvance, false, 0, "CloseBrowserAndExit - WS closed"},
        {"failing_close_step", End::PostAdvance, true, 1, "FormClose - Error "},
        {"sigterm", End::SigTerm, false, 128 + SIGTERM, "Signal 15 received"},
        {"sigint", End::SigInt, false, 128 + SIGINT, "Signal 2 received"},
        {"browser_killed", End::KillBrowser, false, 1, "Advance - Error browser connection lost"},
        {"browser_frozen", End::FreezeBrowser, false, 1, "CDP: the browser is stopped"},
        {"program_killed", End::KillProgram, false, 128 + SIGKILL, ""},
        {"browser_never_answers", End::BrowserSilent, false, 128 + SIGTERM, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const bool silent = c.end == End::BrowserSilent;
        // A "browser" that takes the switches (they stay on its command line) and never answers on its pipe.
        TestBrowser browser(silent ? "exec sh -c 'sleep 600; exit 0' fake-browser \"$@\"" : "");
        Installed app(browser.Config("Quit=1\r\nTimeout=30000\r\n"));
        // A long pause first, so that the test decides when the run goes on; then a page and a script line.
        WriteFile(app.dir / "cmd.txt", "sleep 600000\r\nhttp://127.0.0.1:9/\r\n1+1\r\n");
        ChildEnvironment env;
        env.Set("QT_QPA_PLATFORM", "offscreen");
        testsupport::Subprocess program;
        std::string error;
        ASSERT_TRUE(program.Start({app.exe}, app.dir / "stdout.txt", &error)) << error;

        if (silent) {
            // The start gives up on a browser that never answers, and ends it.
            EXPECT_TRUE(WaitUntil([&] { return browser.Main() != 0; })) << "it was never started";
            browser.NoteGroup();
            // sh and its sleep, once sh has started it.
            EXPECT_TRUE(WaitUntil([&] { return testsupport::ProcessGroupMembers(browser.Main()).size() == 2u; }));
            ASSERT_TRUE(app.WaitForLog(QStringLiteral("the browser did not answer on its DevTools pipe")))
                << app.Log().toStdString();
            EXPECT_TRUE(browser.AllGone()) << "the browser of the failed start is left";
            ::kill(program.pid(), SIGTERM);
        } else {
            ASSERT_TRUE(app.WaitForLog("CDP Ready & WM_APP_ADVANCE posted")) << app.Log().toStdString();
            browser.NoteGroup();
            const pid_t main = browser.Main();
            ASSERT_NE(main, 0);
            if (c.readOnlyConfig) {
                ASSERT_EQ(::chmod((app.dir / "config.ini").c_str(), 0444), 0);
            }
            switch (c.end) {
            case End::PostAdvance:
                EXPECT_EQ(RunToEnd({app.exe, "--post", "advance"}, app.dir / "post.txt"), 0);
                break;
            case End::SigTerm:
                ::kill(program.pid(), SIGTERM);
                break;
            case End::SigInt:
                ::kill(program.pid(), SIGINT);
                break;
            case End::KillBrowser:
                ::kill(main, SIGKILL);
                break;
            case End::FreezeBrowser:
                ::kill(main, SIGSTOP);
                EXPECT_EQ(RunToEnd({app.exe, "--post", "advance"}, app.dir / "post.txt"), 0);
                break;
            case End::KillProgram:
                ::kill(program.pid(), SIGKILL);
                break;
            case End::BrowserSilent:
                break;
            }
        }
        int status = -1;
        EXPECT_TRUE(program.WaitExit(&status)) << "the program did not end";
        EXPECT_EQ(status, c.wantStatus);
        EXPECT_TRUE(browser.AllGone()) << browser.Left().size() << " browser processes left";
        if (*c.wantLog) {
            EXPECT_TRUE(app.Log().contains(QString::fromUtf8(c.wantLog))) << app.Log().toStdString();
        }
        program.Stop();
    }
}
