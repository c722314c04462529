// The DevTools window of a windowed Chromium on an X display of the test's own: F12 typed into the
// browser's main window.
#include "cdp/chrome_process.h"
#include "cdp/devtools_names.h"
#include "cdp/devtools_session.h"
#include "pagetools/page_tools.h"
#include "tests/cdp/cdpcore_fixture.h"
#include "tests/cdp/chrome_fixture.h"
#include "tests/support/xvfb.h"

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
        ASSERT_TRUE(testsupport::WaitUntil([] { return FindMainWindowOfProcess(g_ChromePid) != 0; },
                                           testsupport::kPatience, 100ms))
            << "no window of pid " << g_ChromePid;

        TDevToolsConnection &conn = chrome.connection();
        const QString session = AttachToNewPage(conn);
        {
            LogCapture log;
            ShowDevTools();
            EXPECT_EQ(log.lines, QStringList({"ShowDevTools(F12)", "ShowDevTools - SendInput sent=2"}));
        }
        // The browser opens its developer tools as a target of its own.
        int id = 900;
        const bool opened = testsupport::WaitUntil(
            [&] {
                ++id;
                return SendAndAwait(conn, "{\"id\":" + QString::number(id) + ",\"method\":\"Target.getTargets\"}", id)
                    .contains("devtools://devtools/");
            },
            testsupport::kPatience, 100ms);
        EXPECT_TRUE(opened) << "no DevTools target appeared";
        EXPECT_TRUE(CloseChromeBrowser(conn, session));
        EXPECT_TRUE(chrome.process()->WaitForExit(testsupport::kPatience));
    }
    DevTools().Reset();
}

} // namespace
