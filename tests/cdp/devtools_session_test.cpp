// The one reset of the DevTools session: whatever a session left behind, a reset leaves nothing running
// and every part as a fresh process has it.
#include "cdp/bridge_payloads.h"
#include "cdp/cdp_commands.h"
#include "cdp/cdp_message_processing.h"
#include "cdp/cdp_reader_thread.h"
#include "cdp/cdp_session.h"
#include "cdp/chrome_process.h"
#include "cdp/devtools_session.h"
#include "cdp/network_monitor.h"
#include "platform/child_process.h"
#include "tests/cdp/cdpcore_fixture.h"
#include "tests/cdp/fake_ws_peer.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <atomic>

using namespace std::chrono_literals;

namespace {

// Every part of the session set through the name the rest of the program uses, as a long session
// leaves them; `browser` stands for the launched browser.
void FillEveryPart(const std::shared_ptr<ChildProcess> &browser)
{
    g_CDPSession.ChromePath = "/opt/chromium";
    g_CDPSession.ProfileDir = "/tmp/profile";
    g_CDPSession.DebugPort = 9333;
    g_CDPSession.ShowBrowserWindow = 0;
    g_CDPSession.hChromeProcess = browser;
    g_CDPSession.CDPReady = true;
    g_CDPSession.BrowserLost = true;
    g_ChromeProcess = browser;
    g_ChromePid = static_cast<uint32_t>(browser->pid());
    g_WsDebuggerUrl = "ws://127.0.0.1:9/devtools/browser/x";
    g_TargetId = "TARGET";
    StrGSession1 = "SESSION";
    g_PendingCDP[5] = TPendingCDPReply{true, "reply"};
    g_PdfRequestId = 1001;
    g_PdfPath = "/tmp/a.pdf";
    g_PngRequestId = 1002;
    g_PngPath = "/tmp/b.png";
    g_mainFrameId = "FRAME";
    g_mainContextId = 4;
    g_ExecContextId = 4;
    ProcessCDPMessage(R"({"method":"Runtime.executionContextCreated","params":{"context":{"id":9,)"
                      R"("origin":"http://a","name":"","auxData":{"isDefault":false,"frameId":"OTHER"}}}})");
    g_BridgeInstalled[4] = true;
    g_NetRequests["R1"].Url = "http://a/";
    g_NetMonitor.WaitMainDocument = true;
    g_NetMonitor.MainLoaderId = "LOADER";
}

} // namespace

TEST(DevToolsSession, ResetEndsWhatTheSessionHoldsAndClearsEveryPart)
{
    MessageSink sink;
    LogCapture log;
    std::atomic<bool> over{false};
    FakeWsPeer peer;
    ASSERT_TRUE(peer.Start([&](FakeWsPeer::Conn &conn) {
        FakeWsPeer::Frame f;
        while (!over)
            conn.ReadFrame(&f, 100ms);
    }));
    WS_Connect(g_CDPConn, QString::fromStdString(peer.url()));
    StartCDPReaderThread();
    ASSERT_TRUE(CDPReaderRunning());
    int error = 0;
    const std::shared_ptr<ChildProcess> browser = ChildProcess::SpawnGroupLeader({"sleep", "600"}, &error);
    ASSERT_TRUE(browser) << error;
    FillEveryPart(browser);
    ASSERT_TRUE(ExecutionContextOrigin(9, nullptr));

    const int cmd = NextCDPCmdId();
    const int eval = NextCDPEvalId();
    const int async = NextCDPId();
    const int close = NextCloseTargetId();
    ReserveCDPId(42);
    HoldCDPId(43);
    MarkCDPReplyLate(cmd);
    g_CDPReplies.CloseAll();

    DevTools().Reset();
    over = true;

    // Nothing runs any more, and nothing was reported as a loss: the session was asked to end.
    EXPECT_FALSE(g_CDPReader);
    EXPECT_FALSE(g_CDPConn.WebSocket);
    EXPECT_FALSE(browser->Running());
    EXPECT_TRUE(log.Saw("EndCDPSession: browser pid=" + QString::number(browser->pid()) + " ended"));
    QCoreApplication::processEvents();
    EXPECT_EQ(sink.disconnects, 0);

    const CDPSessionState fresh;
    EXPECT_EQ(g_CDPSession.ChromePath, fresh.ChromePath);
    EXPECT_EQ(g_CDPSession.ProfileDir, fresh.ProfileDir);
    EXPECT_EQ(g_CDPSession.DebugPort, fresh.DebugPort);
    EXPECT_EQ(g_CDPSession.ShowBrowserWindow, fresh.ShowBrowserWindow);
    EXPECT_FALSE(g_CDPSession.hChromeProcess);
    EXPECT_FALSE(g_CDPSession.CDPReady);
    EXPECT_FALSE(g_CDPSession.BrowserLost);
    EXPECT_FALSE(g_ChromeProcess);
    EXPECT_EQ(g_ChromePid, 0u);
    EXPECT_TRUE(g_WsDebuggerUrl.isEmpty());
    EXPECT_TRUE(g_TargetId.isEmpty());
    EXPECT_TRUE(StrGSession1.isEmpty());
    EXPECT_TRUE(g_PendingCDP.empty());
    EXPECT_EQ(g_PdfRequestId, 0);
    EXPECT_TRUE(g_PdfPath.isEmpty());
    EXPECT_EQ(g_PngRequestId, 0);
    EXPECT_TRUE(g_PngPath.isEmpty());
    EXPECT_TRUE(g_mainFrameId.isEmpty());
    EXPECT_EQ(g_mainContextId, 0);
    EXPECT_EQ(g_ExecContextId, 0);
    EXPECT_FALSE(ExecutionContextOrigin(9, nullptr));
    EXPECT_TRUE(g_BridgeInstalled.empty());
    EXPECT_TRUE(g_NetRequests.empty());
    EXPECT_FALSE(g_NetMonitor.WaitMainDocument);
    EXPECT_TRUE(g_NetMonitor.MainLoaderId.isEmpty());

    // The ids start over, none is reserved or late, and the router is open to a new reader.
    for (const int id : {cmd, eval, async, close, 42, 43})
        EXPECT_FALSE(IsCDPIdReserved(id)) << id;
    EXPECT_FALSE(TakeLateCDPReply(cmd));
    EXPECT_EQ(NextCDPCmdId(), kCDPCmdIdStart + 1);
    EXPECT_EQ(NextCDPEvalId(), kCDPEvalIdStart + 1);
    EXPECT_EQ(NextCDPId(), kCDPAsyncIdStart + 1);
    EXPECT_EQ(NextCloseTargetId(), kCloseTargetIdStart + 1);
    EXPECT_FALSE(g_CDPReplies.closed());
    EXPECT_EQ(g_CDPReplies.waiting(), 0u);
    DevTools().Reset();
}

// A failed start ends the session but keeps what it wrote; only the reset clears it.
TEST(DevToolsSession, EndingTheSessionKeepsItsValues)
{
    DevTools().Reset();
    g_CDPSession.ChromePath = "/opt/chromium";
    g_CDPSession.BrowserLost = true;
    g_TargetId = "TARGET";
    StrGSession1 = "SESSION";
    g_mainContextId = 4;
    EndCDPSession();
    EXPECT_EQ(g_CDPSession.ChromePath, "/opt/chromium");
    EXPECT_TRUE(g_CDPSession.BrowserLost);
    EXPECT_EQ(g_TargetId, "TARGET");
    EXPECT_EQ(StrGSession1, "SESSION");
    EXPECT_EQ(g_mainContextId, 4);
    DevTools().Reset();
    EXPECT_TRUE(g_CDPSession.ChromePath.isEmpty());
    EXPECT_TRUE(g_TargetId.isEmpty());
}
