#pragma once

#include "platform/unique_fd.h"

#include <QObject>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

// SIGTERM, SIGINT and SIGHUP are acted on at once, whatever the UI thread is waiting for: a thread of their
// own takes them (the handler only writes the signal's number), releases what the UI thread may be
// blocked on (`interrupt`) and has the UI thread begin the program's ordinary end (`onSignal`: the window
// closes as its close box would, the browser it launched included). When the UI thread has neither taken
// that up nor begun a close of its own (platform/program_end.h) within `pickUpBound`, or at a second
// signal, the program ends at once by the first signal (128 + its number; the browser, which dies with
// the program, goes too); a close under way gets its time. The same signal again before the first was
// acted on (taken up by the UI thread, or a close of the program's own found under way) and within
// `sameSignalGrace` of it is that one signal, not a second: coreutils' `timeout` sends one stop to the
// process and then to its process group, and the close it asks for must not be cut short by its echo.
// A SIGHUP that the program was started to ignore (nohup) stays ignored; SIGQUIT keeps its default action.
// One instance per process, made before anything else of the program; created and destroyed on the UI
// thread.
class TerminationSignals : public QObject
{
public:
    struct Actions {
        std::function<void(int)> onSignal; // UI thread, for the first signal, with its number
        std::function<void()> interrupt;   // the signals' thread, at once on the first signal
        // Ends the program at once with the status given (the signals' thread); empty: the signal's own
        // default action, which ends it with 128 + the signal.
        std::function<void(int)> endNow;
    };

    explicit TerminationSignals(Actions actions, std::chrono::milliseconds pickUpBound = std::chrono::seconds(1),
                                std::chrono::milliseconds sameSignalGrace = std::chrono::milliseconds(500));
    ~TerminationSignals() override;
    TerminationSignals(const TerminationSignals &) = delete;
    TerminationSignals &operator=(const TerminationSignals &) = delete;

    // The first signal taken, 0 when none came. Any thread.
    int received() const { return received_; }
    // The start-up's own look, before the message loop runs: the first signal taken (0: none), which the
    // caller then acts on itself; `interrupt` runs again for what the start-up made since. UI thread.
    int PickUp();
    // While the start-up runs (before the message loop), it looks for a signal itself at each of its steps
    // (PickUp): a signal then gets up to `startUpBound` to be taken up there instead of `pickUpBound`, so
    // that a slow step ends the start-up in order. Any thread.
    void SetStartingUp(bool startingUp) { startingUp_ = startingUp; }

private:
    void Watch();
    void EndNow(int sig, const char *why);
    // Waits while the start-up may still take the signal up; false when a second signal (or the end) came.
    bool WaitForTheStartUp(int readFd, int first);
    // The next signal that counts as a second one, waiting at most `timeoutMs` (negative: without limit):
    // its number, 0 when the watcher is to end, -1 when none came in time. `firstHandled`: the first has
    // been acted on (taken up, or a close found under way), so the same signal again is a second one.
    int NextSignal(int readFd, int first, int timeoutMs, bool firstHandled = false);

    Actions actions_;
    std::chrono::milliseconds pickUpBound_;
    std::chrono::milliseconds sameSignalGrace_;
    std::chrono::steady_clock::time_point firstAt_;
    std::atomic<int> received_{0};
    std::atomic<bool> pickedUp_{false};
    std::atomic<bool> startingUp_{false};
    std::chrono::milliseconds startUpBound_ = std::chrono::seconds(60);
    // The watcher reads `first`; the handler writes `second` (through its async-signal-safe copy).
    UniqueFdPair pipe_;
    std::thread watcher_;
    std::vector<int> caught_;
};

// Ends the process by `sig` with that signal's default action, as if it had never been caught, so that a
// shell sees 128 + the signal and a service manager the stop it asked for. Returns only when that did not
// end the process. Any thread.
void EndBySignal(int sig);
