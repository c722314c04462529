#pragma once

#include <QString>

// Handles one "nativeHost" binding payload of a page the bridge's origin rule allows:
// {"type":"stepDone"} or {"type":"stepFail","message":...} end the current step (StepBusy cleared,
// WaitTimer stopped, WM_APP_STEP_DONE posted with the step's number, so that it ends no later step);
// anything else is logged and ignored (a payload nested too
// deeply with a line of its own). The step state is reached through MainWindowHooks(). UI thread only.
void HandleNativeHostPayload(const QString &payload);
