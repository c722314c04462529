#include "cdp/devtools_session.h"

#include "cdp/bridge_payloads.h"
#include "cdp/cdp_message_processing.h"
#include "cdp/chrome_process.h"
#include "cdp/devtools_abort.h"
#include "cdp/devtools_names.h"
#include "platform/child_process.h"

namespace {

DevToolsSession g_session;

} // namespace

DevToolsSession &DevTools() { return g_session; }

// The names the rest of the program knows (cdp/devtools_names.h), bound once to the one session.
TWsConnection &g_CDPConn = g_session.Ui.Conn;
std::unique_ptr<TCDPReaderThread> &g_CDPReader = g_session.Ui.Reader;
std::map<int, TPendingCDPReply> &g_PendingCDP = g_session.Ui.PendingCDP;
uint32_t &g_ChromePid = g_session.Ui.ChromePid;
std::shared_ptr<ChildProcess> &g_ChromeProcess = g_session.Ui.ChromeProcess;
QString &g_TargetId = g_session.Ui.Page.TargetId;
QString &StrGSession1 = g_session.Ui.Page.SessionId;
QString &g_mainFrameId = g_session.Ui.Page.MainFrameId;
int &g_mainContextId = g_session.Ui.Page.MainContextId;
int &g_ExecContextId = g_session.Ui.Page.ExecContextId;
std::map<int, bool> &g_BridgeInstalled = g_session.Ui.Page.BridgeInstalled;
int &g_PdfRequestId = g_session.Ui.PdfRequestId;
QString &g_PdfPath = g_session.Ui.PdfPath;
int &g_PngRequestId = g_session.Ui.PngRequestId;
QString &g_PngPath = g_session.Ui.PngPath;
std::map<QString, TNetRequest> &g_NetRequests = g_session.Ui.NetRequests;

void DevToolsSession::Reset()
{
    // Once the reader is stopped here, nothing but this thread touches the members.
    EndCDPSession();
    ResetDevToolsAbort();
    Ui = UiState();
    Ids.Reset();
    Replies.Reset();
}
