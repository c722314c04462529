#pragma once

#include "cdp/browser_liveness.h"
#include "cdp/chrome_process.h"
#include "cdp/devtools_connection.h"
#include "cdp/devtools_session.h"

#include <QString>

#include <chrono>
#include <functional>

// The DevTools session with the external browser: its start (InitCDPOnce); its end (EndCDPSession) and
// its state are DevTools()'s (cdp/devtools_session.h). UI thread only, unless a line says otherwise.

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
// True when the session runs (also when it already did); false with the failure logged (and kept, with
// the browser's path where the logged line lacks it, in DevTools().Ui.Session.StartError). No session
// starts after a stop request (DevToolsAborted).
bool InitCDPOnce();

// The page target to attach to: polls Target.getTargets, then creates about:blank and polls again, then
// watches Target.targetCreated, each phase for at most timeoutMs. Empty when all three ran out.
// Throws what the transport and ParseGetTargets throw. Before the reader runs.
QString FindOrCreatePageTarget(TDevToolsConnection &conn, const QString &urlFilter, int timeoutMs);

// The page target of one Target.getTargets reply: the first page whose url contains urlFilter, else the
// first page; empty when there is none. Throws "getTargets: JSON parse error" and
// "getTargets: targetInfos missing".
QString ParseGetTargets(const QString &replyJson, const QString &urlFilter);

// Attaches to the target in flattened mode and returns the session id. Throws "sessionId not found".
QString AttachToTarget(TDevToolsConnection &conn, const QString &targetId);

// The part of the start that follows the target search on g_CDPConn: attach (g_TargetId, StrGSession1),
// Page.enable, Runtime.enable, the bridge script, the binding, and the Network domain with service
// workers bypassed and the cache off, every reply waited for.
// Throws on failure. Before the reader runs.
void PrepareCDPPageSession(const QString &targetId);
