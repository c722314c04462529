#pragma once

#include "platform/step_busy.h"

#include <QString>

#include <cstdint>
#include <functional>

// The main window's members that the step payloads write (StepBusy, WaitTimer) and what handles a step
// payload (HandleNativeHostPayload). The main window sets them when it is created and clears them before
// it dies; an empty function is skipped. UI thread only.
struct MainWindowHookSet {
    StepBusyFlag *StepBusy = nullptr;       // the runner's flag; null: left alone
    std::function<bool()> WaitTimerEnabled; // WaitTimer's Enabled
    std::function<void()> DisableWaitTimer; // WaitTimer's Enabled = false
    // The current step's number (the runner's StepNumber), which a step payload's end names; empty: 0,
    // which names no step and so ends whichever is current.
    std::function<std::uintptr_t()> StepNumber;
    // A "nativeHost" payload the bridge's gate lets through; empty: such payloads are dropped.
    std::function<void(const QString &payload)> NativeHostPayload;
};

// Also hands the DevTools message processing what it needs of them and the page-trust unit, which
// judges each context as it is made and is the gate of the step payloads (SetCDPPageHooks).
void SetMainWindowHooks(MainWindowHookSet hooks);
const MainWindowHookSet &MainWindowHooks();
