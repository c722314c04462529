#include "cdp/devtools_session.h"

#include "cdp/bridge_payloads.h"
#include "cdp/cdp_message_processing.h"
#include "cdp/chrome_process.h"
#include "cdp/devtools_abort.h"
#include "platform/child_process.h"

namespace {

DevToolsSession g_session;

} // namespace

DevToolsSession &DevTools() { return g_session; }

// The names the rest of the program knows, bound once to the one session.
CDPSessionState &g_CDPSession = g_session.Ui.Session;
QString &g_WsDebuggerUrl = g_session.Ui.WsDebuggerUrl;
QString &g_TargetId = g_session.Ui.TargetId;
QString &StrGSession1 = g_session.Ui.PageSessionId;
TWsConnection &g_CDPConn = g_session.Ui.Conn;
std::unique_ptr<TCDPReaderThread> &g_CDPReader = g_session.Ui.Reader;
uint32_t &g_ChromePid = g_session.Ui.ChromePid;
std::shared_ptr<ChildProcess> &g_ChromeProcess = g_session.Ui.ChromeProcess;
std::map<int, TPendingCDPReply> &g_PendingCDP = g_session.Ui.PendingCDP;
int &g_PdfRequestId = g_session.Ui.PdfRequestId;
QString &g_PdfPath = g_session.Ui.PdfPath;
int &g_PngRequestId = g_session.Ui.PngRequestId;
QString &g_PngPath = g_session.Ui.PngPath;
QString &g_mainFrameId = g_session.Ui.MainFrameId;
QString &g_mainFrameUrl = g_session.Ui.MainFrameUrl;
int &g_mainContextId = g_session.Ui.MainContextId;
int &g_ExecContextId = g_session.Ui.ExecContextId;
std::map<int, bool> &g_BridgeInstalled = g_session.Ui.BridgeInstalled;
std::map<QString, TNetRequest> &g_NetRequests = g_session.Ui.NetRequests;
NetMonitorState &g_NetMonitor = g_session.Ui.NetMonitor;
std::atomic<int> &g_CDPCmdId = g_session.Ids.CmdId;
std::atomic<int> &g_CDPEvalId = g_session.Ids.EvalId;
std::atomic<int> &g_CDPAsyncId = g_session.Ids.AsyncId;
std::atomic<int> &g_CloseTargetId = g_session.Ids.CloseTargetId;
CDPReplyRouter &g_CDPReplies = g_session.Replies;

void DevToolsSession::Reset()
{
    // Once the reader is stopped here, nothing but this thread touches the members.
    EndCDPSession();
    ResetDevToolsAbort();
    Ui = UiState();
    Ids.Reset();
    Replies.Reset();
}
