#pragma once

#include "scripting/command_file.h"
#include "scripting/script_host.h"

#include <QString>

// The command runner: walks the host's command list one step per Advance, on WM_APP_ADVANCE (and after
// WM_APP_STEP_DONE). It never waits for a step itself: a pause arms RunnerTimer, a URL step sets StepBusy
// until its page has loaded (or the page reports the step done, or WaitTimer runs out), include and
// JavaScript steps post the next WM_APP_ADVANCE at once. UI thread only.

// Runs the next step. Failures are logged "Advance - Error " + message. Interactively they leave the
// runner at that step; in an unattended run (Quit=1) they stop the run: every later step is logged as not
// run and the end of the list, with its Quit, comes at once (RunIncomplete set). Once the browser is lost
// the same happens whatever Quit says. After such a stop the end of the list is reached once.
void Advance(ScriptHost &host);

// Arms WaitTimer with the step time limit when it is above 0 (a running countdown keeps running).
void SetTimeout(ScriptHost &host);

// Empties the network table and grid, then enables the Network domain (and waits for its reply, so the
// browser reports the coming page's requests) and disables the cache. Failures are logged.
void StartNetworkMonitor();

// The OnTimer handlers of RunnerTimer (end of a pause) and WaitTimer (step time limit).
void RunnerTimerTimer(ScriptHost &host);
void WaitTimerTimer(ScriptHost &host);

// The Page.navigate text of a URL step.
QString BuildNavigateMessage(int id, const QString &sessionId, const QString &url);
