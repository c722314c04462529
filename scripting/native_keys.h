#pragma once

#include <vector>

// Key presses sent to the desktop as system-wide input (XTest), for native commands that type into
// whatever window has the focus. Without a display it logs and does nothing. UI thread.

struct NativeKeyStep {
    unsigned long KeySym = 0; // X keysym
    bool Press = true;        // false: release
    int PauseMsAfter = 0;     // blocking pause after this step
};

void SendNativeKeys(const std::vector<NativeKeyStep> &steps);
