#include "cdp/devtools_session.h"

#include "cdp/cdp_channel.h"
#include "cdp/devtools_names.h"
#include "cdp/ws_transport.h"
#include "platform/child_process.h"
#include "platform/program_log.h"
#include "platform/ui_thread.h"
#include "platform/window_messages.h"

#include <QCoreApplication>
#include <QTimer>

namespace {

DevToolsSession g_session;

// How long a browser gets to end by itself once asked to, before it and its helpers are killed.
constexpr std::chrono::milliseconds kBrowserEndGrace{5000};

} // namespace

DevToolsSession &DevTools() { return g_session; }

// The names the rest of the program knows (cdp/devtools_names.h), bound once to the one session.
TDevToolsConnection &g_CDPConn = g_session.Ui.Conn;
std::unique_ptr<TCDPReaderThread> &g_CDPReader = g_session.Ui.Reader;
CDPReplyRouter &g_PendingCDP = g_session.Replies;
uint32_t &g_ChromePid = g_session.Ui.ChromePid;
std::shared_ptr<ChildProcess> &g_ChromeProcess = g_session.Ui.ChromeProcess;
QString &g_TargetId = g_session.Ui.Page.TargetId;
QString &StrGSession1 = g_session.Ui.Page.SessionId;
QString &g_mainFrameId = g_session.Ui.Page.MainFrameId;
int &g_mainContextId = g_session.Ui.Page.MainContextId;
int &g_ExecContextId = g_session.Ui.Page.ExecContextId;
std::map<int, bool> &g_BridgeInstalled = g_session.Ui.Page.BridgeInstalled;
std::vector<PendingCapture> &g_PendingCaptures = g_session.Ui.Captures;
std::map<QString, TNetRequest> &g_NetRequests = g_session.Ui.NetRequests;

void DevToolsSession::AbortState::Reset()
{
    std::lock_guard lock(Mutex);
    Channel.reset();
    Aborted = false;
    Deferrals = 0;
    CapturesOnTheirWay = false;
}

void DevToolsSession::Reset()
{
    // Once the reader is stopped here, nothing but this thread touches the members.
    EndCDPSession();
    // What the stopped reader posted and the window has not handled belongs to the session that ended:
    // once the ids start again, a reply among it would be taken for the answer of the next session's
    // command of the same id, and its disconnect notice would end the next session.
    DiscardPostedWindowMessages(MainWindowReceiver(), WM_CDPMSG);
    Abort.Reset();
    Ui = UiState();
    Ids.Reset();
    Replies.Reset();
}

int NextCDPId() { return g_session.Ids.NextAsyncId(); }
int NextCDPCmdId() { return g_session.Ids.NextCmdId(); }
int NextCDPEvalId() { return g_session.Ids.NextEvalId(); }
int NextCloseTargetId() { return g_session.Ids.NextCloseTargetId(); }
void ReserveCDPId(int id) { g_session.Ids.Reserve(id); }
void HoldCDPId(int id) { g_session.Ids.Hold(id); }
void UnholdCDPId(int id) { g_session.Ids.Unhold(id); }
void NoteCDPReplyId(int id) { g_session.Ids.NoteReply(id); }
void MarkCDPReplyLate(int id) { g_session.Ids.MarkLate(id); }
bool TakeLateCDPReply(int id) { return g_session.Ids.TakeLate(id); }
void ForgetOutstandingCDPReplies() { g_session.Ids.ForgetOutstanding(); }
bool IsCDPIdReserved(int id) { return g_session.Ids.IsReserved(id); }

void DispatchCDPMessage(QObject *receiver, int id, QString message)
{
    DispatchCDPMessage(g_session.Route(), receiver, id, std::move(message));
}

void StartCDPReaderThread()
{
    AssertUiThread("StartCDPReaderThread");
    if (g_CDPReader)
        return;
    // A reader still running when the application object goes is stopped then, while everything it
    // touches still exists.
    static bool stopAtExit = false;
    if (!stopAtExit) {
        qAddPostRoutine(StopCDPReaderThread);
        stopAtExit = true;
    }
    g_session.Replies.Reopen();
    g_CDPReader = std::make_unique<TCDPReaderThread>(g_CDPConn, MainWindowReceiver(), g_session.Route());
}

void StopCDPReaderThread()
{
    if (!g_CDPReader)
        return;
    AssertUiThread("StopCDPReaderThread");
    g_CDPReader->Stop(kCDPReaderStopBound);
    g_CDPReader.reset();
}

bool CDPReaderRunning() { return g_CDPReader && !g_CDPReader->Ended(); }

bool CDPReaderEnded() { return g_CDPReader && g_CDPReader->Ended(); }

void EndCDPSession()
{
    AssertUiThread("EndCDPSession");
    CDPSessionState &s = g_session.Ui.Session;
    s.LaunchedAhead.reset();
    delete g_session.Ui.BrowserWatch.data();
    delete g_session.Ui.CaptureWatch.data();
    StopCDPReaderThread();
    WS_Close(g_CDPConn);
    const std::shared_ptr<ChildProcess> browsers[] = {s.hChromeProcess, g_ChromeProcess};
    bool allEnded = true;
    for (const std::shared_ptr<ChildProcess> &browser : browsers) {
        if (!browser || (&browser != &browsers[0] && browser == browsers[0]))
            continue;
        const bool wasRunning = browser->Running();
        if (!browser->EndGroup(kBrowserEndGrace)) {
            allEnded = false;
            AppendLog("EndCDPSession: browser pid=" + QString::number(browser->pid()) + " did not end");
        } else if (wasRunning) {
            AppendLog("EndCDPSession: browser pid=" + QString::number(browser->pid()) + " ended");
        }
    }
    // Whatever way the browser went (asked, killed, crashed), nothing of it stays in its folders.
    if (allEnded) {
        g_session.Ui.ChromeTemp.ClearAfterBrowser();
        g_session.Ui.ChromeTemp = BrowserTempFolder();
    }
}
