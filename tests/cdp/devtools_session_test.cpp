// The one reset of the DevTools session: whatever a session left behind, a reset leaves nothing running
// and the session as a fresh process has it. That every part of the session is in the owner, so that the
// reset reaches it, is session_state_test.cpp's check.
#include "cdp/bridge_payloads.h"
#include "cdp/cdp_commands.h"
#include "cdp/cdp_message_processing.h"
#include "cdp/cdp_reader_thread.h"
#include "cdp/cdp_session.h"
#include "cdp/chrome_process.h"
#include "cdp/devtools_names.h"
#include "cdp/devtools_session.h"
#include "cdp/network_monitor.h"
#include "cdp/ws_transport.h"
#include "platform/child_process.h"
#include "platform/window_messages.h"
#include "tests/cdp/cdpcore_fixture.h"
#include "tests/cdp/fake_ws_peer.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <atomic>

using namespace std::chrono_literals;

TEST(DevToolsSession, ResetEndsWhatTheSessionHoldsAndStartsAfresh)
{
    MessageSink sink;
    LogCapture log;
    std::atomic<bool> over{false};
    FakeWsPeer peer;
    ASSERT_TRUE(peer.Start(SilentPeer(over)));
    WS_Connect(g_CDPConn, QString::fromStdString(peer.url()));
    StartCDPReaderThread();
    ASSERT_TRUE(CDPReaderRunning());
    int error = 0;
    const std::shared_ptr<ChildProcess> browser = ChildProcess::SpawnGroupLeader({"sleep", "600"}, &error);
    ASSERT_TRUE(browser) << error;
    // A long session's leftovers: the launched browser, a page with its frame and contexts.
    DevTools().Ui.Session.hChromeProcess = browser;
    DevTools().Ui.Session.CDPReady = true;
    g_ChromeProcess = browser;
    g_ChromePid = static_cast<uint32_t>(browser->pid());
    g_TargetId = "TARGET";
    StrGSession1 = "SESSION";
    ProcessCDPMessage(R"({"method":"Page.frameNavigated","params":{"frame":{"id":"FRAME","url":"http://a/"}}})");
    ProcessCDPMessage(R"({"method":"Runtime.executionContextCreated","params":{"context":{"id":9,)"
                      R"("origin":"http://a","name":"","auxData":{"isDefault":false,"frameId":"OTHER"}}}})");
    g_ExecContextId = 9;
    g_BridgeInstalled[9] = true;
    ASSERT_TRUE(ExecutionContextOrigin(9, nullptr));
    ASSERT_EQ(DevTools().Ui.Page.MainFrameUrl, "http://a/");

    const int cmd = NextCDPCmdId();
    const int eval = NextCDPEvalId();
    const int async = NextCDPId();
    const int close = NextCloseTargetId();
    ReserveCDPId(42);
    HoldCDPId(43);
    MarkCDPReplyLate(cmd);
    DevTools().Replies.CloseAll();

    DevTools().Reset();
    over = true;

    // Nothing runs any more, and nothing was reported as a loss: the session was asked to end.
    EXPECT_FALSE(g_CDPReader);
    EXPECT_FALSE(g_CDPConn.Channel);
    EXPECT_FALSE(browser->Running());
    EXPECT_TRUE(log.Saw("EndCDPSession: browser pid=" + QString::number(browser->pid()) + " ended"));
    QCoreApplication::processEvents();
    EXPECT_EQ(sink.disconnects, 0);

    // The browser and the page start afresh, as the names see them.
    EXPECT_FALSE(DevTools().Ui.Session.hChromeProcess);
    EXPECT_FALSE(DevTools().Ui.Session.CDPReady);
    EXPECT_FALSE(g_ChromeProcess);
    EXPECT_EQ(g_ChromePid, 0u);
    EXPECT_TRUE(g_TargetId.isEmpty());
    EXPECT_TRUE(StrGSession1.isEmpty());
    EXPECT_TRUE(g_mainFrameId.isEmpty());
    EXPECT_TRUE(DevTools().Ui.Page.MainFrameUrl.isEmpty());
    EXPECT_EQ(g_ExecContextId, 0);
    EXPECT_FALSE(ExecutionContextOrigin(9, nullptr));
    EXPECT_TRUE(g_BridgeInstalled.empty());

    // The ids start over, none is reserved or late, and the router is open to a new reader.
    for (const int id : {cmd, eval, async, close, 42, 43})
        EXPECT_FALSE(IsCDPIdReserved(id)) << id;
    EXPECT_FALSE(TakeLateCDPReply(cmd));
    EXPECT_EQ(NextCDPCmdId(), kCDPCmdIdStart + 1);
    EXPECT_EQ(NextCDPEvalId(), kCDPEvalIdStart + 1);
    EXPECT_EQ(NextCDPId(), kCDPAsyncIdStart + 1);
    EXPECT_EQ(NextCloseTargetId(), kCloseTargetIdStart + 1);
    EXPECT_FALSE(DevTools().Replies.closed());
    EXPECT_EQ(DevTools().Replies.waiting(), 0u);
    DevTools().Reset();
}

// What the reader of an ended session posted and the window had not yet handled goes with the session:
// after the reset the ids start again, so such a reply would be taken for the answer of the next
// session's command of the same id, and a disconnect notice would end the next session.
TEST(DevToolsSession, ResetDropsWhatTheEndedSessionLeftQueued)
{
    MessageSink sink;
    DevTools().Reset();
    const QString reply = QStringLiteral(R"({"id":%1,"result":{}})").arg(kCDPCmdIdStart + 1);
    ASSERT_TRUE(PostToMainWindow(WM_CDPMSG, 0, 0, reply));
    ASSERT_TRUE(PostToMainWindow(WM_CDPMSG, 1));
    ASSERT_TRUE(PostToMainWindow(WM_APP_STEP_DONE));
    DevTools().Reset();
    QCoreApplication::processEvents();
    EXPECT_TRUE(sink.messages.isEmpty());
    EXPECT_EQ(sink.disconnects, 0);
    // The window's other messages are not the session's.
    EXPECT_EQ(sink.other, std::vector<int>{WM_APP_STEP_DONE});

    // What the next session's reader posts arrives as ever.
    ASSERT_TRUE(PostToMainWindow(WM_CDPMSG, 0, 0, reply));
    QCoreApplication::processEvents();
    ASSERT_EQ(sink.messages.size(), 1);
    EXPECT_EQ(sink.messages[0].toStdString(), reply.toStdString());
    DevTools().Reset();
}

// A failed start ends the session but keeps what it wrote; only the reset clears it.
TEST(DevToolsSession, EndingTheSessionKeepsItsValues)
{
    DevTools().Reset();
    DevTools().Ui.Session.ChromePath = "/opt/chromium";
    DevTools().Ui.Session.BrowserLost = true;
    g_TargetId = "TARGET";
    StrGSession1 = "SESSION";
    g_mainContextId = 4;
    EndCDPSession();
    EXPECT_EQ(DevTools().Ui.Session.ChromePath, "/opt/chromium");
    EXPECT_TRUE(DevTools().Ui.Session.BrowserLost);
    EXPECT_EQ(g_TargetId, "TARGET");
    EXPECT_EQ(StrGSession1, "SESSION");
    EXPECT_EQ(g_mainContextId, 4);
    DevTools().Reset();
    EXPECT_TRUE(DevTools().Ui.Session.ChromePath.isEmpty());
    EXPECT_TRUE(g_TargetId.isEmpty());
}
