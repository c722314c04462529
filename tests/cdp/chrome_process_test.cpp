// The external browser: its argument vector, its start from a configured path with its DevTools pipe,
// the DevTools endpoint and WebSocket against real Chromium, and its end through Browser.close or
// through its pipe closing.
#include "cdp/chrome_process.h"
#include "cdp/devtools_endpoint.h"
#include "cdp/devtools_names.h"
#include "cdp/devtools_session.h"
#include "cdp/ws_transport.h"
#include "platform/json_reader.h"
#include "tests/cdp/chrome_fixture.h"
#include "tests/support/chromium.h"

#include <gtest/gtest.h>

#include <csignal>

using namespace std::chrono_literals;

namespace {

// Signal 0 sends nothing and just tests whether the pid exists. A zombie still exists, so ESRCH
// shows that the child has ended and its status was collected; another error, such as EPERM, does
// not count.
bool Reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

std::vector<std::string> Args(std::initializer_list<const char *> list) { return {list.begin(), list.end()}; }

} // namespace

TEST(ChromeArguments, FollowTheSettings)
{
    struct Case {
        const char *name;
        int show;
        bool root;
        std::vector<std::string> want;
    };
    const char *exe = "/opt/my browser/chrome";
    const char *dir = "--user-data-dir=/home/u/edge profile";
    // The vectors are compared whole, order included. Among the values tried, 0 alone adds
    // --headless, while 1, 2 and -1 give the same window arguments; the root case is the headless
    // one with --no-sandbox after the profile. Both paths hold a blank and stay single elements
    // without quotes.
    const Case cases[] = {
        {"headless", 0, false,
         Args({exe, "--remote-debugging-pipe", "--headless", dir, "--disable-back-forward-cache",
               "--disable-backgrounding-occluded-windows", "--disable-renderer-backgrounding", "--new-window",
               "about:blank"})},
        {"window", 1, false,
         Args({exe, "--remote-debugging-pipe", dir, "--disable-back-forward-cache",
               "--disable-backgrounding-occluded-windows", "--disable-renderer-backgrounding", "--new-window",
               "about:blank"})},
        {"other_value_shows_window", 2, false,
         Args({exe, "--remote-debugging-pipe", dir, "--disable-back-forward-cache",
               "--disable-backgrounding-occluded-windows", "--disable-renderer-backgrounding", "--new-window",
               "about:blank"})},
        {"negative_shows_window", -1, false,
         Args({exe, "--remote-debugging-pipe", dir, "--disable-back-forward-cache",
               "--disable-backgrounding-occluded-windows", "--disable-renderer-backgrounding", "--new-window",
               "about:blank"})},
        {"root_needs_no_sandbox", 0, true,
         Args({exe, "--remote-debugging-pipe", "--headless", dir, "--no-sandbox", "--disable-back-forward-cache",
               "--disable-backgrounding-occluded-windows", "--disable-renderer-backgrounding", "--new-window",
               "about:blank"})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ChromeLaunch launch{"/opt/my browser/chrome", "/home/u/edge profile", c.show};
        // Root is passed in as a flag, so that case needs no root account to run.
        EXPECT_EQ(ChromeArguments(launch, c.root), c.want);
    }
}

TEST(ChromeArguments, FailedLaunchChangesNothing)
{
    // 4242 is a marker that no launch here set; together with the saved pointer it shows whether a
    // failed launch wrote to either global.
    g_ChromePid = 4242;
    const auto before = g_ChromeProcess;
    for (const char *path : {"", "/nonexistent/chromium"}) {
        SCOPED_TRACE(path);
        // Made anew for both paths, so nothing left by the first can pass for a result of the
        // second.
        std::shared_ptr<ChildProcess> out;
        int error = 0;
        TDevToolsConnection conn;
        EXPECT_FALSE(LaunchChrome({path, "/tmp/none", 0}, &out, &error, conn));
        EXPECT_EQ(error, ENOENT);
        EXPECT_FALSE(out);
        EXPECT_FALSE(conn.Channel);
        EXPECT_EQ(g_ChromePid, 4242u);
        EXPECT_EQ(g_ChromeProcess, before);
    }
    DevTools().Reset();
}

TEST(ChromeBrowser, SharedBrowserAnswersGetVersion)
{
    auto &browser = testsupport::HeadlessChromium::Shared();
    ASSERT_TRUE(browser.running());
    EXPECT_TRUE(WaitForDevToolsEndpoint(browser.port(), 5000));
    const QString url = GetWebSocketDebuggerUrl(browser.port());
    EXPECT_EQ(url.toStdString(), browser.browserWsUrl());

    TDevToolsConnection conn;
    WS_Connect(conn, url);
    WS_Send(conn, R"({"id":1,"method":"Browser.getVersion"})");
    // One receive is enough: no event domain was enabled on this fresh connection, so the first
    // message is the reply.
    const QString reply = WS_Recv(conn);
    JsonDocument doc;
    ASSERT_TRUE(doc.Parse(reply)) << reply.toStdString();
    EXPECT_EQ(JsonGetInt(doc.RootObject(), "id"), 1);
    EXPECT_TRUE(JsonGetString(JsonGetObject(doc.RootObject(), "result"), "product").startsWith("Chrome/"))
        << reply.toStdString();
    WS_Close(conn);
}

TEST(ChromeBrowser, LargeReplyArrivesWhole)
{
    auto &browser = testsupport::HeadlessChromium::Shared();
    ASSERT_TRUE(browser.running());
    LaunchedChrome launched;
    std::string error;
    ASSERT_TRUE(launched.Start(&error)) << error;
    TDevToolsConnection websocket;
    WS_Connect(websocket, QString::fromStdString(browser.browserWsUrl()));
    // The struct holds references, so both rounds work on the live connections; the ids may repeat
    // because the two connections lead to separate browsers.
    const struct {
        const char *name;
        TDevToolsConnection &conn;
    } transports[] = {{"websocket", websocket}, {"pipe", launched.connection()}};
    for (const auto &t : transports) {
        SCOPED_TRACE(t.name);
        const QString session = AttachToNewPage(t.conn);
        ASSERT_FALSE(session.isEmpty());
        // Several megabytes in one message, as a page capture arrives.
        const QString reply = SendAndAwait(
            t.conn,
            QString(
                R"({"id":3001,"sessionId":"%1","method":"Runtime.evaluate","params":{"expression":"'x'.repeat(5000000)+'日本'","returnByValue":true}})")
                .arg(session),
            3001);
        JsonDocument doc;
        EXPECT_TRUE(doc.Parse(reply)) << WS_LastError(t.conn).toStdString();
        // The outer result belongs to the protocol reply, the inner one describes the evaluated
        // object, and value holds the string itself.
        const QString value =
            JsonGetString(JsonGetObject(JsonGetObject(doc.RootObject(), "result"), "result"), "value");
        // 5000000 x and two more characters make 5000002, as QString counts UTF-16 units and both
        // characters take one, though they need three bytes each in UTF-8. The check of the ending
        // shows that the tail was neither cut nor decoded wrongly.
        EXPECT_EQ(value.size(), 5000002);
        EXPECT_TRUE(value.endsWith(QString::fromUtf8("日本")));
    }
    // The pipe needs no close here; the destructor of launched does that.
    WS_Close(websocket);
}

TEST(ChromeBrowser, LaunchedFromChromePathAndEndedByBrowserCloseOrItsPipe)
{
    std::vector<pid_t> pids;
    // Two starts in a row: the second replaces the first in the globals, and neither leaves a process.
    // The first ends on Browser.close; the second because its pipe closes, as when the program goes.
    for (const bool browserClose : {true, false}) {
        SCOPED_TRACE(browserClose ? "browser_close" : "pipe_closed");
        LaunchedChrome chrome;
        std::string error;
        ASSERT_TRUE(chrome.Start(&error)) << error;
        const std::shared_ptr<ChildProcess> &process = chrome.process();
        ASSERT_TRUE(process);
        EXPECT_EQ(g_ChromePid, static_cast<uint32_t>(process->pid()));
        EXPECT_EQ(g_ChromeProcess, process);
        pids.push_back(process->pid());

        TDevToolsConnection &conn = chrome.connection();
        const QString version = SendAndAwait(conn, R"({"id":2,"method":"Browser.getVersion"})", 2);
        EXPECT_TRUE(version.contains("\"product\"")) << version.toStdString();

        EXPECT_FALSE(CloseChromeBrowser(conn, QString())) << "no session, nothing sent";
        const QString session = AttachToNewPage(conn);
        ASSERT_FALSE(session.isEmpty());
        EXPECT_TRUE(process->Running());

        // This round sends no Browser.close, so the process has to end from the closed pipe alone.
        // The continue also ends the life of chrome, whose destructor then closes conn a second
        // time.
        if (!browserClose) {
            WS_Close(conn);
            EXPECT_TRUE(process->WaitForExit(testsupport::kPatience)) << "the browser outlived its pipe";
            EXPECT_TRUE(Reaped(process->pid())) << "the ended browser is still a zombie";
            continue;
        }
        EXPECT_TRUE(CloseChromeBrowser(conn, session));
        EXPECT_TRUE(process->WaitForExit(testsupport::kPatience)) << "the browser did not end";
        // Events still queued come first; then the ended connection gives the empty text.
        QString message;
        // Starting from Message lets the loop run at least once. The limit of 100 ends it when
        // messages keep coming, and last then fails the check for Closed, as a timeout would.
        WsRecvResult last = WsRecvResult::Message;
        for (int i = 0; i < 100 && last == WsRecvResult::Message; ++i)
            last = WS_RecvWithin(conn, testsupport::kPatience, message);
        EXPECT_EQ(last, WsRecvResult::Closed);
        EXPECT_TRUE(WS_Recv(conn).isEmpty());
        EXPECT_TRUE(Reaped(process->pid())) << "the ended browser is still a zombie";
        WS_Close(conn);
        // The session id is still the non-empty one from before, so false here comes from the
        // closed connection and not from a missing id.
        EXPECT_FALSE(CloseChromeBrowser(conn, session)) << "closed connection";
    }
    ASSERT_EQ(pids.size(), 2u);
    EXPECT_NE(pids[0], pids[1]);
    // The pid of the second browser is still in the global although that process has ended, so its
    // end alone does not clear it.
    EXPECT_EQ(g_ChromePid, static_cast<uint32_t>(pids[1]));
    DevTools().Reset();
}
