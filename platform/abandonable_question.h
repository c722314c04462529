#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

// A question that blocks until a peer answers (a display server asked for a connection) and that the
// asker must be able to stop waiting for: it is asked on a thread of its own, and the wait ends at its
// answer, at a deadline or when a stop is requested, whichever comes first. A question left unanswered
// keeps its thread, which ends when the answer comes at last (and drops it) or with the process. Made,
// waited for and destroyed on one thread; `ask` runs on the question's thread and must hold nothing of
// the asker's.
class AbandonableQuestion
{
public:
    enum class Outcome {
        Yes,      // `ask` returned true
        No,       // `ask` returned false
        NoAnswer, // the deadline came first
        Stopped,  // a stop was requested first
    };

    explicit AbandonableQuestion(std::function<bool()> ask);
    ~AbandonableQuestion(); // never waits
    AbandonableQuestion(const AbandonableQuestion &) = delete;
    AbandonableQuestion &operator=(const AbandonableQuestion &) = delete;

    // Waits for the answer until `until` or a stop request of `stop`; the answer once it came.
    Outcome WaitUntil(std::chrono::steady_clock::time_point until, const std::stop_token &stop);

private:
    struct State;
    std::shared_ptr<State> state_;
};
