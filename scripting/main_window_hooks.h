#pragma once

#include "platform/step_busy.h"

#include <QString>

#include <cstdint>
#include <functional>

// The main window's members that the step payloads write (StepBusy, WaitTimer), the bridge's rule, which
// the main window has from the scripting side, and what handles a step payload (HandleNativeHostPayload).
// The main window sets them when it is created and clears them before it dies; an empty function is
// skipped, and without a rule only the step payloads of the page the runner navigated are heard. UI
// thread only.
struct MainWindowHookSet {
    StepBusyFlag *StepBusy = nullptr;       // the runner's flag; null: left alone
    std::function<bool()> WaitTimerEnabled; // WaitTimer's Enabled
    std::function<void()> DisableWaitTimer; // WaitTimer's Enabled = false
    // The current step's number (the runner's StepNumber), which a step payload's end names; empty: 0,
    // which names no step and so ends whichever is current.
    std::function<std::uintptr_t()> StepNumber;
    // May the page of this execution context use the bridge? Its origin for the log.
    std::function<bool(int contextId, QString *origin)> BridgeContextAllowed;
    // A "nativeHost" payload the bridge's rule lets through; empty: such payloads are dropped.
    std::function<void(const QString &payload)> NativeHostPayload;
};

// Also hands the DevTools message processing what it needs of them (SetCDPPageHooks).
void SetMainWindowHooks(MainWindowHookSet hooks);
const MainWindowHookSet &MainWindowHooks();
