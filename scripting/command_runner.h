#pragma once

#include "scripting/command_file.h"
#include "scripting/script_host.h"

#include <QString>

#include <cstdint>

// The command runner: walks the host's command list one step per Advance, on WM_APP_ADVANCE (and after
// WM_APP_STEP_DONE). It never waits for a step itself: a pause arms RunnerTimer, a URL step sets StepBusy
// until its page has loaded (or the page reports the step done, or WaitTimer runs out), include and
// JavaScript steps post the next WM_APP_ADVANCE at once. UI thread only.

// Runs the next step; called while the program waits for the browser, it runs once that wait is over
// (RunWhenNoPumpedWait). Failures are logged "Advance - Error " + message. Interactively they leave the
// runner at that step; in an unattended run (Quit=1) they stop the run: every later step is logged as not
// run and the end of the list, with its Quit, comes at once (RunIncomplete set). Once the browser is lost
// the same happens whatever Quit says. After such a stop the end of the list is reached once.
// An unattended run also counts as failed the steps that did nothing: an include script that is missing,
// refused or failed in the page, a JavaScript step cut off by the page going away, a page that did not
// load (within Timeout, or within ReplyTimeout when no Timeout is set, or whose navigation the browser
// refused). Interactively those steps go on as before. An advance that comes after the end of the list
// (interactively) is logged and does nothing.
void Advance(ScriptHost &host);

// The wParam of a WM_APP_ADVANCE that the runner posts for itself (the end of a step or of a pause, a
// stop); any other comes from elsewhere (a page, another process). Its lParam names the step it ends.
inline constexpr std::uintptr_t kRunnerAdvance = 1;
// Posts the runner's own WM_APP_ADVANCE for the end of the current step.
void PostRunnerAdvance(const ScriptHost &host);
// WM_APP_ADVANCE (and WM_APP_STEP_DONE, `fromRunner` false): runs Advance, one advance per step. The
// runner's own advance is taken only while the step it names (`forStep`, its number from 1; 0: any) is
// the current one: one that waited in the queue while something else moved the runner on has no step to
// end. An advance from elsewhere is logged and dropped while the current step moves on by itself
// (StepEndsItself); while a step is still running (a URL step waits for its page) Advance does nothing.
// Called while the program waits for the browser, it is judged once that wait is over.
void OnAdvanceMessage(ScriptHost &host, bool fromRunner, std::intptr_t forStep = 0);

// The runner would go on now (its own advance, a page's step done, a page's load) but waits for the UI
// thread's wait under way, such as a bridge call's own work (a download). That work ends by the step's bound:
// the step's time limit or its pause, when one runs, ends it then; where none runs it gets at most
// ReplyTimeout from now. UI thread.
void NoteRunnerHeld(ScriptHost &host);

// The load hook has handled the page of the last URL step (its text written, or its failure said): the
// text is no longer owed, and an end of the list that waited for it goes on to its close.
void PageTextHandled(ScriptHost &host);
// The text still owed will not be written (its page did not load within its step's bound): said, and
// noted as an output not written.
void PageTextNotWritten(ScriptHost &host);

// Notes a step that did not do its job (RunIncomplete; the first reason is kept in FirstFailure).
void NoteStepFailure(ScriptHost &host, const QString &why);

// A step that failed in work the runner does not drive itself (a check a bridge call started), for `why`:
// logged "Advance - Error " + why and noted (NoteStepFailure); in an unattended run the run stops there, and
// true says that the step has been ended (the caller does not move the runner on as well).
bool FailCurrentStep(ScriptHost &host, const QString &why);

// The reply of a command that nobody waits for: when it answers the waiting URL step's Page.navigate
// with an error (a refused connection, an address that does not resolve), that is logged and the step
// fails: in an unattended run the run stops there; interactively the runner stays at the step. Either
// way the browser's error page that follows is not taken for the step's page.
void CheckNavigateReply(ScriptHost &host, const QString &message);

// The page the session drives has crashed. A step that waits for one of its answers has its wait ended
// (and fails as any such step does); a URL step waiting for its page fails now: logged "Advance - Error
// the page has crashed", and in an unattended run the run stops there.
void OnPageCrashed(ScriptHost &host);

// Arms WaitTimer with the step time limit when it is above 0 (a running countdown keeps running; each
// step begins with its timers stopped, so a URL step gets its whole limit).
void SetTimeout(ScriptHost &host);

// Empties the network table and grid, then enables the Network domain (and waits for its reply, so the
// browser reports the coming page's requests) and disables the cache. Failures are logged.
void StartNetworkMonitor();

// The OnTimer handlers of RunnerTimer (end of a pause) and WaitTimer (step time limit; a page that did
// not load in time fails its step in an unattended run; a limit that runs out while the program waits
// for the browser ends the step once that wait is over; the step's own Timeout also cuts the waits for the
// page under way, and the step then ends as one past its limit, even when its page's load hook waited).
// Either ends at once the work of bridge calls under way (a download a page started), in every kind of
// step: the step's bound is reached.
void RunnerTimerTimer(ScriptHost &host);
void WaitTimerTimer(ScriptHost &host);
