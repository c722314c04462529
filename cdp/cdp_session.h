#pragma once

#include "cdp/chrome_process.h"
#include "cdp/ws_connection.h"

#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class ChildProcess;
class QObject;

// The DevTools session with the external browser: its start (InitCDPOnce) and its end. Its state is
// DevTools()'s (cdp/devtools_session.h). UI thread only, unless a line says otherwise.

// A browser launched ahead of the start (LaunchBrowserAhead) that no start has taken up yet.
struct BrowserLaunchedAhead {
    ChromeLaunch Launch; // the settings it was launched with
    int Error = 0;       // the errno value of a launch that failed; 0: it runs (hChromeProcess, on g_CDPConn)
};

// What the main window keeps for the session (DevTools().Ui.Session). The shell copies its settings in
// before the session starts; the rest is written here.
struct CDPSessionState {
    QString ChromePath;                           // [Browser] ChromePath
    QString ProfileDir;                           // [Browser] ProfileDir (shared with the embedded browser)
    int DebugPort = 9222;                         // [Browser] Port; kept, but the browser is driven through its pipe
    int ShowBrowserWindow = 1;                    // [Browser] ShowBrowserWindow; 0 starts the browser headless
    std::shared_ptr<ChildProcess> hChromeProcess; // the browser that the last start launched
    bool CDPReady = false;                        // set once a start has completed; only DevTools().Reset() clears it
    // The connection to the browser ended without being asked to (the browser died, froze or closed it);
    // set by the main window when the reader reports it; only DevTools().Reset() clears it.
    bool BrowserLost = false;
    // The line that the last failed start logged (its reason); empty after a start that succeeded.
    QString StartError;
    // Set by LaunchBrowserAhead, taken (and cleared) by the next start; EndCDPSession clears it too.
    std::optional<BrowserLaunchedAhead> LaunchedAhead;
};

// The main window's log memo (Memo1): lines the session start shows there. Called on the UI thread;
// empty: the lines are dropped.
void SetCDPMemoSink(std::function<void(const QString &)> sink);
void AddMemo1Line(const QString &line);

// How long the browser has to give its first answer once launched; when it does not,
// kBrowserStartTimeoutLine is logged and the start fails.
inline constexpr std::chrono::milliseconds kBrowserStartTimeout{15000};
inline constexpr const char *kBrowserStartTimeoutLine = "CDP待機タイムアウト（/json/versionに応答なし）";

// Launches the browser that the next InitCDPOnce starts the session with, so that it comes up while the
// program does the rest of its own start. A launch that fails is reported by that start, as its own would
// be; a start with other settings ends this browser and launches its own. Nothing when a session runs, a
// browser is already held, or a stop request came (DevToolsAborted).
void LaunchBrowserAhead();

// Starts the session once per run: launch (with the browser's pipe as g_CDPConn), or the browser launched
// ahead, page target, attach, Page and Runtime, the bridge script for every new document, the "nativeHost"
// binding, the reader thread, CDPReady and WM_APP_ADVANCE. While the session runs, its browser is looked
// at every second (CheckBrowserAfterSilence).
// True when the session runs (also when it already did); false with the failure logged (and kept in
// DevTools().Ui.Session.StartError). No session starts after a stop request (DevToolsAborted).
bool InitCDPOnce();

// Ends what the session holds, in the order that keeps every piece safe: the reader (bounded; it posts
// nothing afterwards), the connection, and the browser this run launched with everything it started
// (asked to end, killed after a grace; a stopped browser is killed too). Nothing when nothing is held;
// safe to call again. The session's values stay as the last start left them (a failed start ends here
// and the next one reads them); DevTools().Reset() ends the session this way and then clears them. UI thread.
void EndCDPSession();

// True when no answer can come any more: the browser this run launched is stopped (SIGSTOP, a tracer)
// or has ended, or a stop request aborted the session's waits. A browser this run did not launch is
// taken to run. UI thread.
bool BrowserCannotAnswer();

// A command has no reply yet while the session runs. When the browser this run launched is stopped
// or gone, no reply will ever come: the connection is shut down, so that the reader reports the browser
// as lost and everyone waiting is released. UI thread.
void CheckBrowserAfterSilence();

// The page target to attach to: polls Target.getTargets, then creates about:blank and polls again, then
// watches Target.targetCreated, each phase for at most timeoutMs. Empty when all three ran out.
// Throws what the transport and ParseGetTargets throw. Before the reader runs.
QString FindOrCreatePageTarget(TWsConnection &conn, const QString &urlFilter, int timeoutMs);

// The page target of one Target.getTargets reply: the first page whose url contains urlFilter, else the
// first page; empty when there is none. Throws "getTargets: JSON parse error" and
// "getTargets: targetInfos missing".
QString ParseGetTargets(const QString &replyJson, const QString &urlFilter);

// Attaches to the target in flattened mode and returns the session id. Throws "sessionId not found".
QString AttachToTarget(TWsConnection &conn, const QString &targetId);

// The part of the start that follows the target search on g_CDPConn: attach (g_TargetId, StrGSession1),
// Page.enable, Runtime.enable, the bridge script, the binding, and the Network domain with service
// workers bypassed and the cache off, every reply waited for.
// Throws on failure. Before the reader runs.
void PrepareCDPPageSession(const QString &targetId);
