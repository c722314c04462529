#pragma once

#include "cdp/cdp_commands.h"
#include "cdp/cdp_ids.h"
#include "cdp/cdp_reader_thread.h"
#include "cdp/cdp_reply_router.h"
#include "cdp/cdp_session.h"
#include "cdp/net_request.h"
#include "cdp/page_target.h"
#include "cdp/ws_connection.h"

#include <QString>

#include <cstdint>
#include <map>
#include <memory>

class ChildProcess;

// Everything one DevTools session with the external browser holds, from the launch to the close, in one
// place, so that start-up, the exit paths and tests bring it back to a fresh process's with one Reset().
// The UI thread owns `Ui`; the reader thread touches only `Ids` and `Replies`, each under its own lock,
// and receives on its own copy of the connection. No other mutable state of the session lives anywhere
// else in cdp/ (the SessionState test holds that); the names of cdp/devtools_names.h are references into
// here.
class DevToolsSession
{
public:
    // What only the UI thread reads and writes.
    struct UiState {
        CDPSessionState Session;                     // settings copied in, CDPReady, BrowserLost, StartError
        PageTarget Page;                             // the page target the session drives
        TWsConnection Conn;                          // g_CDPConn
        std::unique_ptr<TCDPReaderThread> Reader;    // g_CDPReader
        uint32_t ChromePid = 0;                      // g_ChromePid
        std::shared_ptr<ChildProcess> ChromeProcess; // g_ChromeProcess
        std::map<int, TPendingCDPReply> PendingCDP;  // g_PendingCDP
        int PdfRequestId = 0;                        // g_PdfRequestId
        QString PdfPath;                             // g_PdfPath
        int PngRequestId = 0;                        // g_PngRequestId
        QString PngPath;                             // g_PngPath
        std::map<QString, TNetRequest> NetRequests;  // g_NetRequests
        NetMonitorState NetMonitor;                  // what the network monitor keeps besides the requests
    };

    DevToolsSession() = default;
    DevToolsSession(const DevToolsSession &) = delete;
    DevToolsSession &operator=(const DevToolsSession &) = delete;

    // Ends what the session holds (EndCDPSession: the reader, the connection, the browser) and gives every
    // member its value in a fresh process. UI thread, while no pumped wait and no waiter of Replies runs.
    void Reset();

    // Declared before Ui so that they outlive the reader at exit.
    CdpIdRegistry Ids;      // the message id counters and reservations
    CDPReplyRouter Replies; // where the reader hands replies to the callers waiting for them
    UiState Ui;
};

// The one session of the process.
DevToolsSession &DevTools();
