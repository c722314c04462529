#pragma once

#include <QString>

#include <functional>

// The main window's members that the DevTools message processing and the step payloads write: the copy
// of the main frame id (TForm1::MainFrameId), StepBusy and WaitTimer; and the bridge's origin rule, which
// the main window has from the scripting side. The main window sets them when it is created and clears
// them before it dies; an empty function is skipped, and without an origin rule no page's step payload
// is heard. UI thread only.
struct MainWindowHookSet {
    std::function<void(const QString &)> SetMainFrameId;      // MainFrameId = id
    std::function<void()> ClearStepBusy;                      // StepBusy = false
    std::function<bool()> WaitTimerEnabled;                   // WaitTimer's Enabled
    std::function<void()> DisableWaitTimer;                   // WaitTimer's Enabled = false
    std::function<bool(const QString &)> BridgeOriginAllowed; // may a page of this origin use the bridge?
};

// Also hands the DevTools message processing what it needs of them (SetCDPPageHooks).
void SetMainWindowHooks(MainWindowHookSet hooks);
const MainWindowHookSet &MainWindowHooks();
