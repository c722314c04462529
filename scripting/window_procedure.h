#pragma once

#include "scripting/script_host.h"

#include <QString>

#include <cstdint>

// The main window's own handling of WM_APP_STEP_DONE and WM_CDPMSG: the one place where the DevTools
// messages that the reader thread posts enter the UI thread. UI thread only.

// A page reported a step as done: `step` names it (the StepNumber when its call was handled; 0 names
// none, and stands for the current step). The current step's StepBusy is cleared, then the next step
// runs; the report of a step that has already ended is logged and ends nothing.
void OnStepDoneMessage(ScriptHost &host, std::uintptr_t step);

// The reader reported the end of the connection: the browser is lost for the rest of the run. The
// current step ends and the runner moves on; steps after it fail at once (see Advance).
void OnBrowserLost(ScriptHost &host);

// `wParam` 1: the reader thread ended on an error or the connection ended; otherwise `text` is one
// DevTools message, routed to the bridge dispatcher, the page-load hook, Memo1 or the general message
// processing. No exception leaves it: a failure of a handler is logged "WndProc:WM_CDPMSG Error: " +
// message.
void OnCDPMessage(ScriptHost &host, std::uintptr_t wParam, const QString &text);
