// The session start against a browser it launches itself: the commands it sends, what it leaves behind,
// and its failures.
#include "cdp/bridge_script.h"
#include "cdp/cdp_commands.h"
#include "cdp/cdp_eval.h"
#include "cdp/cdp_reader_thread.h"
#include "cdp/cdp_session.h"
#include "cdp/chrome_process.h"
#include "platform/child_process.h"
#include "tests/cdp/cdpcore_fixture.h"
#include "tests/cdp/chrome_fixture.h"
#include "tests/cdp/fake_ws_peer.h"
#include "tests/support/loopback_http.h"

#include <gtest/gtest.h>

#include <csignal>

using namespace std::chrono_literals;

namespace {

// The session state of one start, cleared again afterwards.
class SessionStartTest : public testing::Test
{
protected:
    void SetUp() override
    {
        SetCDPMemoSink([this](const QString &line) { memo.push_back(line); });
        g_CDPSession = TCDPSessionState();
    }
    void TearDown() override
    {
        EndTestSession(QString());
        StopBrowser();
        chrome.reset();
        g_CDPSession = TCDPSessionState();
        SetCDPMemoSink({});
    }

    void StopBrowser()
    {
        if (const auto &browser = g_CDPSession.hChromeProcess) {
            ::kill(browser->pid(), SIGTERM);
            if (!browser->WaitForExit(5s))
                ::kill(browser->pid(), SIGKILL);
            browser->WaitForExit(5s);
        }
    }

    MessageSink sink;
    LogCapture log;
    QStringList memo;
    std::unique_ptr<LaunchedChrome> chrome; // its end checks that no browser process is left
};

QString Id(int id) { return QString::number(id); }

} // namespace

TEST_F(SessionStartTest, SendsTheStartupCommandsAndStartsTheReader)
{
    chrome = std::make_unique<LaunchedChrome>();
    chrome->WriteWrapper();
    g_CDPSession.ChromePath = chrome->launch().ExePath;
    g_CDPSession.ProfileDir = chrome->launch().UserDataDir;
    g_CDPSession.DebugPort = chrome->launch().Port;
    g_CDPSession.ShowBrowserWindow = 0;

    const int cmdBase = g_CDPCmdId.load();
    SendTap tap;
    ASSERT_TRUE(InitCDPOnce());
    EXPECT_TRUE(g_CDPSession.CDPReady);
    EXPECT_TRUE(CDPReaderRunning());
    ASSERT_FALSE(StrGSession1.isEmpty());
    ASSERT_FALSE(g_TargetId.isEmpty());

    // Browser.getVersion, one or more polls for a page, the attachment and the page-session commands.
    const QStringList &sent = tap.sent;
    ASSERT_GE(sent.size(), 7);
    EXPECT_EQ(sent[0], R"({"id":1,"method":"Browser.getVersion"})");
    int next = cmdBase + 1;
    qsizetype i = 1;
    while (i < sent.size() && sent[i].contains("Target.getTargets")) {
        EXPECT_EQ(sent[i], "{\"id\":" + Id(next) + ",\"method\":\"Target.getTargets\"}");
        ++next;
        ++i;
    }
    ASSERT_EQ(sent.size() - i, 5);
    EXPECT_EQ(sent[i++], "{\"id\":" + Id(next++) + ",\"method\":\"Target.attachToTarget\",\"params\":{\"targetId\":\"" +
                             g_TargetId + "\",\"flatten\":true}}");
    EXPECT_EQ(sent[i++], "{\"id\":" + Id(next++) + ",\"sessionId\":\"" + StrGSession1 + "\",\"method\":\"Page.enable\"}");
    EXPECT_EQ(sent[i++],
              "{\"id\":" + Id(next++) + ",\"sessionId\":\"" + StrGSession1 + "\",\"method\":\"Runtime.enable\"}");
    EXPECT_EQ(sent[i++], "{\"id\":" + Id(next++) + ",\"sessionId\":\"" + StrGSession1 +
                             "\",\"method\":\"Page.addScriptToEvaluateOnNewDocument\",\"params\":{\"source\":\"" +
                             EscapeBridgeScript(QString::fromUtf8(g_BridgeScript)) + "\"}}");
    EXPECT_EQ(sent[i++], "{\"id\":202,\"sessionId\":\"" + StrGSession1 +
                             "\", \"method\":\"Runtime.addBinding\",\"params\":{\"name\":\"nativeHost\"}}");

    ASSERT_EQ(memo.size(), 2);
    EXPECT_EQ(memo[0], "CDP WS: " + g_WsDebuggerUrl);
    EXPECT_TRUE(g_WsDebuggerUrl.startsWith("ws://127.0.0.1:" + Id(chrome->launch().Port) + "/devtools/browser/"));
    EXPECT_TRUE(memo[1].startsWith(R"({"id":1,"result":{)")) << memo[1].toStdString();
    EXPECT_TRUE(memo[1].contains("\"product\":"));
    EXPECT_TRUE(log.Saw("CDP Ready & WM_APP_ADVANCE posted"));
    EXPECT_TRUE(log.Saw("TCDPReaderThread Execute: start", 2s));
    EXPECT_TRUE(PumpUntil([&] { return sink.other == std::vector<int>{WM_APP_ADVANCE}; }, 2s));

    // The session works through the reader, and a new document gets the bridge.
    const int reload = NextCDPId();
    EXPECT_TRUE(CDP_SendAndWait(g_CDPConn,
                                "{\"id\":" + Id(reload) + ",\"sessionId\":\"" + StrGSession1 +
                                    "\",\"method\":\"Page.reload\",\"params\":{}}",
                                reload, 10000)
                    .startsWith("{\"id\":" + Id(reload) + ",\"result\":"));
    EXPECT_TRUE(PumpUntil([] { return EvalJS(g_CDPConn, StrGSession1, "typeof window.external.GetLocation") == "function"; },
                          5s));

    // Once ready, a second start does nothing.
    tap.sent.clear();
    EXPECT_TRUE(InitCDPOnce());
    EXPECT_TRUE(tap.sent.isEmpty());

    CloseChromeBrowser(g_CDPConn, StrGSession1);
    EXPECT_TRUE(g_CDPSession.hChromeProcess->WaitForExit(10s));
}

TEST_F(SessionStartTest, FailuresAreLoggedAndLeaveTheSessionNotReady)
{
    struct Case {
        const char *name;
        QString chromePath;
        QString want;
    };
    const Case cases[] = {
        {"empty_path", "", QString::fromUtf8("Chrome起動に失敗: No such file or directory")},
        {"missing_program", "/nonexistent/chromium", QString::fromUtf8("Chrome起動に失敗: No such file or directory")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log.lines.clear();
        g_CDPSession.ChromePath = c.chromePath;
        EXPECT_FALSE(InitCDPOnce());
        EXPECT_TRUE(log.Saw(c.want));
        EXPECT_FALSE(g_CDPSession.CDPReady);
        EXPECT_FALSE(g_CDPReader);
    }
}

// Answers a browser does not give on demand, from a stand-in endpoint and a scripted DevTools peer; the
// "browser" launched is a program that just ends.
TEST_F(SessionStartTest, BadAnswersEndTheStartWithTheirMessage)
{
    struct Case {
        const char *name;
        bool badEndpoint;            // /json/version answers "[]"
        std::string targetsReply;    // the answer to the first Target.getTargets
        std::string attachReply;     // the answer to Target.attachToTarget
        QString want;
        QString targetAfter;
    };
    const Case cases[] = {
        {"endpoint_not_an_object", true, "", "", "InitCDPOnce Error: JSON root is not an object", ""},
        {"targets_not_json", false, "not json", "", "InitCDPOnce Error: getTargets: JSON parse error", ""},
        {"targets_without_infos", false, R"({"id":@,"result":{}})", "",
         "InitCDPOnce Error: getTargets: targetInfos missing", ""},
        {"attach_refused", false, R"({"id":@,"result":{"targetInfos":[{"targetId":"T1","type":"page","url":""}]}})",
         R"({"id":@,"error":{"code":-32602,"message":"No target with given id found"}})",
         "InitCDPOnce Error: sessionId not found", "T1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log.lines.clear();
        g_TargetId.clear();
        StrGSession1.clear();
        FakeWsPeer peer;
        // An answer carries the id of the command it answers ("@" in the case's text).
        const auto answer = [](const FakeWsPeer::Frame &command, std::string text) {
            const size_t at = text.find('@');
            if (at != std::string::npos) {
                const size_t start = command.payload.find(':') + 1;
                text.replace(at, 1, command.payload.substr(start, command.payload.find(',') - start));
            }
            return text;
        };
        const auto script = [&](FakeWsPeer::Conn &conn) {
            FakeWsPeer::Frame f;
            if (!conn.ReadFrame(&f)) // Browser.getVersion
                return;
            conn.SendFrame(0x1, R"({"id":1,"result":{"product":"Stand-in/1"}})");
            if (!conn.ReadFrame(&f)) // Target.getTargets
                return;
            conn.SendFrame(0x1, answer(f, c.targetsReply));
            if (!c.attachReply.empty() && conn.ReadFrame(&f))
                conn.SendFrame(0x1, answer(f, c.attachReply));
            while (conn.ReadFrame(&f, 2s) && f.opcode != 0x8) {
            }
        };
        if (!c.badEndpoint) {
            ASSERT_TRUE(peer.Start(script));
        }
        testsupport::LoopbackHttpServer endpoint;
        const std::string body = c.badEndpoint ? "[]" : R"({"webSocketDebuggerUrl":")" + peer.url() + "\"}";
        endpoint.server().Get("/json/version", [&](const httplib::Request &, httplib::Response &res) {
            res.set_content(body, "application/json");
        });
        endpoint.server().set_keep_alive_timeout(1);
        ASSERT_TRUE(endpoint.Start());
        g_CDPSession.ChromePath = "/bin/true";
        g_CDPSession.DebugPort = endpoint.port();
        EXPECT_FALSE(InitCDPOnce());
        EXPECT_TRUE(log.Saw(c.want));
        EXPECT_FALSE(g_CDPSession.CDPReady);
        EXPECT_FALSE(g_CDPReader);
        EXPECT_EQ(g_TargetId, c.targetAfter);
        EXPECT_TRUE(StrGSession1.isEmpty());
        WS_Close(g_CDPConn);
        peer.Join();
    }
}
