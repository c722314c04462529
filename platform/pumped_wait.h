#pragma once

#include <functional>

// Waits that keep the UI responsive by processing events (a DevTools command awaiting its reply, the
// report window's log) let other handlers run inside them. Actions that must not run in the middle of
// such a wait - closing the main window - are deferred until the outermost wait has returned.
// UI thread only.

// Marks one pumped wait for its lifetime; nests.
class PumpedWaitScope
{
public:
    PumpedWaitScope();
    ~PumpedWaitScope();
    PumpedWaitScope(const PumpedWaitScope &) = delete;
    PumpedWaitScope &operator=(const PumpedWaitScope &) = delete;
};

bool InsidePumpedWait();

// Runs `action` now when no pumped wait is active; otherwise queues it, and it is posted to the event
// loop once the outermost wait has returned. Actions run in the order they were deferred.
void RunWhenNoPumpedWait(std::function<void()> action);
