#pragma once

#include "cdp/pending_capture.h"

#include <QString>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

class CDPReplyRouter;
class ChildProcess;
class TCDPReaderThread;
struct TNetRequest;
struct TDevToolsConnection;

// The names the rest of the program knows parts of the DevTools session by, and the only place they are
// declared. Each is a reference into the one DevToolsSession (cdp/devtools_session.h), bound once in
// devtools_session.cpp, so they live as long as the process and DevTools().Reset() gives each its value in
// a fresh process. Every other part of the session is reached through DevTools(). UI thread only, unless
// a line says otherwise.

// The connection that carries every DevTools message. Opened and closed on the UI thread (session start,
// browser close); the reader thread receives on its own copy and the UI thread sends meanwhile. The record
// itself is changed only while no other thread uses it.
extern TDevToolsConnection &g_CDPConn;
// The reader of g_CDPConn; null when none exists.
extern std::unique_ptr<TCDPReaderThread> &g_CDPReader;
// The commands that wait for their reply, by id (DevTools().Replies): an entry lives only while its
// caller waits, and the reader hands each reply straight to its entry. Any thread.
extern CDPReplyRouter &g_PendingCDP;

// The browser started last: its process id (0 until a start succeeds; read by the DevTools window) and
// the process (reaped when it ends; null until a start succeeds). A new start replaces both.
extern uint32_t &g_ChromePid;
extern std::shared_ptr<ChildProcess> &g_ChromeProcess;

// The page target (DevTools().Ui.Page): written by the session start and the message processing, kept as
// the last attempt left them.
extern QString &g_TargetId;                    // the attached page target
extern QString &StrGSession1;                  // the page session id; empty while no session exists
extern QString &g_mainFrameId;                 // the main frame (Page.frameNavigated without a parent)
extern int &g_mainContextId;                   // its adopted default execution context; 0 = none
extern int &g_ExecContextId;                   // the context of the last binding call; 0 = none
extern std::map<int, bool> &g_BridgeInstalled; // contexts the bridge script was sent to

// The PDF and PNG captures asked for and not yet answered, oldest first: added by the page tools when they
// send Page.printToPDF / Page.captureScreenshot, taken off by the message processing once the reply has
// come (its data saved, or its failure told).
extern std::vector<PendingCapture> &g_PendingCaptures;

// The requests of the current page by request id (exact, case-sensitive). Filled by the network event
// handlers, emptied by the start of the network monitor at every URL step and by DevTools().Reset().
extern std::map<QString, TNetRequest> &g_NetRequests;
