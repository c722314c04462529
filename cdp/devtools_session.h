#pragma once

#include "cdp/browser_temp_folder.h"
#include "cdp/cdp_ids.h"
#include "cdp/cdp_reader_thread.h"
#include "cdp/cdp_reply_router.h"
#include "cdp/chrome_process.h"
#include "cdp/devtools_connection.h"
#include "cdp/net_request.h"
#include "cdp/page_download_tally.h"
#include "cdp/page_target.h"
#include "cdp/pending_capture.h"

#include <QPointer>
#include <QString>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class CDPChannel;
class ChildProcess;
class QObject;
class QTimer;

// A browser launched ahead of the start (LaunchBrowserAhead) that no start has taken up yet.
struct BrowserLaunchedAhead {
    ChromeLaunch Launch; // the settings it was launched with
    int Error = 0;       // the errno value of a launch that failed; 0: it runs (hChromeProcess, on g_CDPConn)
};

// What the main window keeps for the session (DevTools().Ui.Session). The shell copies its settings in
// before the session starts; the rest is written here.
struct CDPSessionState {
    QString ChromePath;        // [Browser] ChromePath
    QString ProfileDir;        // [Browser] ProfileDir (shared with the embedded browser)
    int DebugPort = 9222;      // [Browser] Port; kept, but the browser is driven through its pipe
    int ShowBrowserWindow = 1; // [Browser] ShowBrowserWindow; 0 starts the browser headless
    // Nobody is there to answer a page's alert, confirm or prompt ([Browser] Quit=1): each is dismissed as
    // it opens (a page's leave-this-page question is answered Leave), and its text logged.
    bool DismissDialogs = false;
    std::shared_ptr<ChildProcess> hChromeProcess; // the browser that the last start launched
    bool CDPReady = false;                        // set once a start has completed; only DevTools().Reset() clears it
    // [Browser] MaxDownloadMB in bytes: what the pages of a run download by themselves, all together.
    qint64 PageDownloadMaxBytes = qint64(1024) << 20;
    // The connection to the browser ended without being asked to (the browser died, froze or closed it);
    // set by the main window when the reader reports it; only DevTools().Reset() clears it.
    bool BrowserLost = false;
    // Why the last start failed, as whoever started the program reads it: the line it logged, with what
    // that line leaves out (the browser it ran); empty after a start that succeeded.
    QString StartError;
    // Set by LaunchBrowserAhead, taken (and cleared) by the next start; EndCDPSession clears it too.
    std::optional<BrowserLaunchedAhead> LaunchedAhead;
};

// Everything one DevTools session with the external browser holds, from the launch to the close, in one
// place, so that start-up, the exit paths and tests bring it back to a fresh process's with one Reset().
// The UI thread owns `Ui`; the reader thread touches only `Ids` and `Replies`, each under its own lock,
// and receives on its own copy of the connection; `Abort` is any thread's, under its own lock. No other
// mutable state of the session lives anywhere else in cdp/ (the SessionState test holds that); the names
// of cdp/devtools_names.h are references into here.
class DevToolsSession
{
public:
    // What only the UI thread reads and writes.
    struct UiState {
        CDPSessionState Session;                     // settings copied in, CDPReady, BrowserLost, StartError
        PageTarget Page;                             // the page target the session drives
        TDevToolsConnection Conn;                    // g_CDPConn
        std::unique_ptr<TCDPReaderThread> Reader;    // g_CDPReader
        uint32_t ChromePid = 0;                      // g_ChromePid
        std::shared_ptr<ChildProcess> ChromeProcess; // g_ChromeProcess
        BrowserTempFolder ChromeTemp;                // the temporary folder ChromeProcess was given
        std::vector<PendingCapture> Captures;        // g_PendingCaptures
        std::map<QString, TNetRequest> NetRequests;  // g_NetRequests
        NetMonitorState NetMonitor;                  // what the network monitor keeps besides the requests
        PageDownloadTally PageDownloads;             // what the pages downloaded by themselves
        // Looks at the running session's browser now and then: one that is stopped while nothing waits
        // for it (a URL step waiting for its page) would otherwise hold the run for ever. A child of the
        // application object, so that it never outlives it; started by the session start, deleted by
        // EndCDPSession.
        QPointer<QTimer> BrowserWatch;
        // Fails each capture not answered within ReplyTimeout of its send, so that the next goes out
        // (capture_requests.cpp). A child of the application object, made by the first capture sent,
        // deleted by EndCDPSession.
        QPointer<QTimer> CaptureWatch;
    };

    // The stop request (cdp/devtools_abort.h): any thread (the signal watcher) sets it.
    struct AbortState {
        std::atomic<bool> Aborted{false};
        std::mutex Mutex;
        std::shared_ptr<CDPChannel> Channel; // under Mutex: the connection an abort shuts down
        int Deferrals = 0;                   // under Mutex: StopRequestDeferral scopes open (UI thread)
        // Under Mutex: captures are on their way (UI thread, HoldConnectionForCaptures): a stop request
        // leaves the connection open for their replies, which the close waits for.
        bool CapturesOnTheirWay = false;

        // No abort, no connection. UI thread.
        void Reset();
    };

    DevToolsSession() = default;
    DevToolsSession(const DevToolsSession &) = delete;
    DevToolsSession &operator=(const DevToolsSession &) = delete;

    // Ends what the session holds (EndCDPSession: the reader, the connection, the browser), drops the
    // reader's messages the window has not handled, and gives every member its value in a fresh process.
    // UI thread, while no pumped wait and no waiter of Replies runs.
    void Reset();

    // Where the reader and the UI thread's own reads send what they receive.
    CDPMessageRoute Route() { return CDPMessageRoute{Ids, Replies}; }

    // Declared before Ui so that they outlive the reader at exit.
    CDPIdRegistry Ids;           // the message id counters and reservations
    CDPReplyRouter Replies{Ids}; // g_PendingCDP: where the reader hands replies to the callers waiting for them
    AbortState Abort;
    UiState Ui;
};

// The one session of the process.
DevToolsSession &DevTools();

// The id functions of the session's connection (DevTools().Ids).
// The next free id of each counter.
int NextCDPId();
int NextCDPCmdId();
int NextCDPEvalId();
int NextCloseTargetId();

// Reserves a fixed id for one command (its reply releases it again).
void ReserveCDPId(int id);

// A waiter holds its id until it gives up or has taken the reply, so the number is not handed out again
// while a reply could still be routed to it.
void HoldCDPId(int id);
void UnholdCDPId(int id);

// Every message with a top-level id passes here once (whoever received it: the reader, a caller on the
// UI thread that receives in its place, or the UI thread before the reader runs): the reply's
// reservation ends.
void NoteCDPReplyId(int id);

// A read gave up on the reply to `id` while it was still outstanding: when it comes after all, it belongs
// to nobody and must not be taken for another command's. Nothing when the reply was already seen.
void MarkCDPReplyLate(int id);
// True (once) when `id` was marked late; the caller drops the reply.
bool TakeLateCDPReply(int id);

// The connection ended: no outstanding reply will come any more. Waiters' holds stay.
void ForgetOutstandingCDPReplies();

// True while the id is reserved (for tests and diagnostics).
bool IsCDPIdReserved(int id);

// DispatchCDPMessage on the session's route (cdp/cdp_reader_thread.h).
void DispatchCDPMessage(QObject *receiver, int id, QString message);

// Starts the reader on g_CDPConn, posting to the main window's receiver; nothing when one exists.
void StartCDPReaderThread();
// Stops the reader (at most kCDPReaderStopBound), frees it and clears g_CDPReader; nothing without one.
void StopCDPReaderThread();

// True while g_CDPReader's body is receiving, i.e. no other code may receive on g_CDPConn.
bool CDPReaderRunning();
// True once g_CDPReader's body has ended: no reply will arrive any more.
bool CDPReaderEnded();

// Ends what the session holds, in the order that keeps every piece safe: the reader (bounded; it posts
// nothing afterwards), the connection, and the browser this run launched with everything it started
// (asked to end, killed after a grace; a stopped browser is killed too), then what that browser left in
// its temporary folder and profile (BrowserTempFolder). Nothing when nothing is held;
// safe to call again. The session's values stay as the last start left them (a failed start ends here
// and the next one reads them); DevTools().Reset() ends the session this way and then clears them. UI thread.
void EndCDPSession();
