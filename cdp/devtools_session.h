#pragma once

#include "cdp/cdp_commands.h"
#include "cdp/cdp_ids.h"
#include "cdp/cdp_reader_thread.h"
#include "cdp/cdp_reply_router.h"
#include "cdp/cdp_session.h"
#include "cdp/net_request.h"
#include "cdp/network_monitor.h"
#include "cdp/ws_transport.h"

#include <QString>

#include <cstdint>
#include <map>
#include <memory>

class ChildProcess;

// Everything one DevTools session with the external browser holds, from the launch to the close, in one
// place, so that start-up, the exit paths and tests bring it back to a fresh process's with one Reset().
// The UI thread owns `Ui`; the reader thread touches only `Ids` and `Replies`, each under its own lock,
// and receives on its own copy of the connection.
class DevToolsSession
{
public:
    // What only the UI thread reads and writes. The names the rest of the program uses for these stay
    // (g_CDPConn, g_PendingCDP, StrGSession1, ...): they are references into here.
    struct UiState {
        CDPSessionState Session;                     // g_CDPSession: settings copied in, CDPReady, BrowserLost
        QString WsDebuggerUrl;                       // g_WsDebuggerUrl
        QString TargetId;                            // g_TargetId
        QString PageSessionId;                       // StrGSession1
        TWsConnection Conn;                          // g_CDPConn
        std::unique_ptr<TCDPReaderThread> Reader;    // g_CDPReader
        uint32_t ChromePid = 0;                      // g_ChromePid
        std::shared_ptr<ChildProcess> ChromeProcess; // g_ChromeProcess
        std::map<int, TPendingCDPReply> PendingCDP;  // g_PendingCDP
        int PdfRequestId = 0;                        // g_PdfRequestId
        QString PdfPath;                             // g_PdfPath
        int PngRequestId = 0;                        // g_PngRequestId
        QString PngPath;                             // g_PngPath
        QString MainFrameId;                         // g_mainFrameId
        QString MainFrameUrl;                        // g_mainFrameUrl
        int MainContextId = 0;                       // g_mainContextId
        int ExecContextId = 0;                       // g_ExecContextId
        std::map<int, QString> ContextOrigins;       // context id -> origin, of the contexts the browser reported
        std::map<int, bool> BridgeInstalled;         // g_BridgeInstalled
        std::map<QString, TNetRequest> NetRequests;  // g_NetRequests
        NetMonitorState NetMonitor;                  // g_NetMonitor
    };

    DevToolsSession() = default;
    DevToolsSession(const DevToolsSession &) = delete;
    DevToolsSession &operator=(const DevToolsSession &) = delete;

    // Ends what the session holds (EndCDPSession: the reader, the connection, the browser) and gives every
    // member its value in a fresh process. UI thread, while no pumped wait and no waiter of Replies runs.
    void Reset();

    // Declared before Ui so that they outlive the reader at exit.
    CdpIdRegistry Ids;      // the message id counters and reservations
    CDPReplyRouter Replies; // g_CDPReplies
    UiState Ui;
};

// The one session of the process.
DevToolsSession &DevTools();
