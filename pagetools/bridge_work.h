#pragma once

#include <QString>

#include <atomic>
#include <chrono>
#include <functional>

// Work that a bridge call does itself (a download) runs on a thread of its own while the UI thread waits for
// it through the one wait (WaitHandlingEvents): the events of the window, the browser and a stop request
// go on meanwhile. The work ends at the latest at its total limit, and at once when the step's wait it was
// called in runs out, when the bound of the step it runs in is reached (CutBridgeWork: the step's own time
// limit, the end of a pause; BoundBridgeWork: the runner waiting for it where no limit runs), when the
// browser is lost or when a stop request comes. UI thread.

// Runs `work` on a thread of its own and waits for it. `work` is given a flag that becomes true when it is
// to end early, and must then return within a second or so (an HTTP transfer made with it as its policy's
// stop does). Empty when the work ran to its end; otherwise why it was ended, in words for a log line. The
// answer is decided once: work that returns after the wait gave it up counts as ended, however far it got,
// so the work makes nothing visible itself (no file put in place, no line of success); its caller does,
// from what the work left, only for work that ran to its end.
QString RunBridgeWork(const std::function<void(const std::atomic<bool> &stop)> &work, std::chrono::milliseconds total);

// For tests: called on the work's thread after each work returned and before that counts, with the work's
// flag (true once the wait has ended the work). Empty: none. Set it while no work runs.
void SetBridgeWorkEndHook(std::function<void(const std::atomic<bool> &stop)> hook);

// Ends every bridge work under way at once, for `why` (the step's time limit ran out, its pause ended).
// UI thread.
void CutBridgeWork(const QString &why);

// Ends every bridge work under way at the latest `within` from now (an earlier end it already has stays),
// for `why` (the runner waits for it to go on, and no limit of the step runs). Work that begins later is
// not touched. UI thread.
void BoundBridgeWork(std::chrono::milliseconds within, const QString &why);
