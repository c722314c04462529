#pragma once

#include <QString>

#include <functional>

// The main window's members that the DevTools message processing writes: the copy of the main frame id
// (TForm1::MainFrameId), StepBusy and WaitTimer. The main window sets them when it is created and clears
// them before it dies; an empty function is skipped. UI thread only.
struct TMainWindowHooks {
    std::function<void(const QString &)> SetMainFrameId; // MainFrameId = id
    std::function<void()> ClearStepBusy;                 // StepBusy = false
    std::function<bool()> WaitTimerEnabled;              // WaitTimer's Enabled
    std::function<void()> DisableWaitTimer;              // WaitTimer's Enabled = false
};

void SetMainWindowHooks(TMainWindowHooks hooks);
const TMainWindowHooks &MainWindowHooks();
