// Every way the main window ends, with a real browser attached: nothing of the session outlives the
// window (the reader posts to no freed window) and no browser process outlives it. The program's own
// ends are the rows of unattended_run_test.cpp.
#include "cdp/cdp_eval.h"
#include "cdp/cdp_reader_thread.h"
#include "cdp/cdp_session.h"
#include "cdp/devtools_names.h"
#include "cdp/devtools_session.h"
#include "shell/form1.h"
#include "shell/startup_rules.h"
#include "tests/shell/program_test_util.h"
#include "tests/shell/shell_test_util.h"
#include "tests/shell/test_browser.h"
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
    ASSERT_TRUE(PumpUntil([] { return DevTools().Ui.Session.CDPReady; }));
    EvalJS(g_CDPConn, StrGSession1, "setInterval(() => console.log('tick'), 1), 1");
    ASSERT_TRUE(PumpUntil([&] { return form.Memo1->toPlainText().count("[console/log]") >= 20; }));
}

} // namespace

TEST(MainWindowSessionEnd, EveryWayTheWindowGoesEndsReaderAndBrowserFirst)
{
    // A close step that fails (a window seen on a screen whose place a read-only config.ini refuses) is
    // shown by the program run on a screen (UnattendedRun, read_only_config); offscreen nothing of the
    // window is saved, so the same config.ini costs the close nothing.
    enum class How { Close, ReadOnlyConfig, FatalStart };
    struct Case {
        const char *name;
        How how;
        bool closeSucceeds;
    };
    const Case cases[] = {
        {"normal_close", How::Close, true},
        {"read_only_config_unseen_window", How::ReadOnlyConfig, true},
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
        case How::ReadOnlyConfig:
            if (c.how == How::ReadOnlyConfig) {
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
        EXPECT_FALSE(g_CDPConn.Channel);
        // Whatever was still queued or in flight finds no window (a post to the freed one would be caught
        // by the address sanitizer here).
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents();
        EXPECT_TRUE(browser.AllGone()) << browser.Left().size() << " browser processes left";
        if (c.how == How::ReadOnlyConfig) {
            EXPECT_FALSE(DayLog(dir).contains("FormClose - Error "));
            EXPECT_EQ(ReadFile(dir / "config.ini"), browser.Config());
        }
    }
    DevTools().Reset();
}
