// The DevTools window of a windowed Chromium on an X display of the test's own: F12 typed into the
// browser's main window.
#include "cdp/chrome_process.h"
#include "cdp/devtools_session.h"
#include "pagetools/page_tools.h"
#include "tests/cdp/cdpcore_fixture.h"
#include "tests/cdp/chrome_fixture.h"
#include "tests/support/xvfb.h"

#include <QThread>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

TEST(DevToolsWindow, F12ReachesTheBrowserWindow)
{
    testsupport::XvfbDisplay xvfb;
    std::string error;
    ASSERT_TRUE(xvfb.Start(&error)) << error;
    {
        LaunchedChrome chrome(1);
        ASSERT_TRUE(chrome.Start(&error)) << error;
        ASSERT_TRUE(testsupport::WaitUntil([] { return FindMainWindowOfProcess(g_ChromePid) != 0; }, 20s, 100ms))
            << "no window of pid " << g_ChromePid;

        TWsConnection &conn = chrome.connection();
        const QString session = AttachToNewPage(conn);
        {
            LogCapture log;
            ShowDevTools();
            EXPECT_EQ(log.lines, QStringList({"ShowDevTools(F12)", "ShowDevTools - SendInput sent=2"}));
        }
        // The browser opens its developer tools as a target of its own.
        bool opened = false;
        for (int attempt = 0; attempt < 50 && !opened; ++attempt) {
            const QString reply =
                SendAndAwait(conn, "{\"id\":" + QString::number(900 + attempt) + ",\"method\":\"Target.getTargets\"}",
                             900 + attempt);
            opened = reply.contains("devtools://devtools/");
            if (!opened)
                QThread::msleep(100);
        }
        EXPECT_TRUE(opened) << "no DevTools target appeared";
        EXPECT_TRUE(CloseChromeBrowser(conn, session));
        EXPECT_TRUE(chrome.process()->WaitForExit(5s));
    }
    DevTools().Reset();
}

} // namespace
