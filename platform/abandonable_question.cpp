#include "platform/abandonable_question.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

struct AbandonableQuestion::State {
    std::mutex mutex;
    std::condition_variable_any answered;
    std::optional<bool> answer;
};

AbandonableQuestion::AbandonableQuestion(std::function<bool()> ask) : state_(std::make_shared<State>())
{
    const auto run = [state = state_, ask = std::move(ask)] {
        const bool yes = ask();
        const std::lock_guard lock(state->mutex);
        state->answer = yes;
        state->answered.notify_all();
    };
    try {
        // Detached: nothing may wait for a question that never ends. The thread holds the state alone once
        // the asker has gone.
        std::thread(run).detach();
    } catch (const std::system_error &) {
        // No thread to spare: the question is asked here, without a bound, as it was before it had one.
        run();
    }
}

AbandonableQuestion::~AbandonableQuestion() = default;

AbandonableQuestion::Outcome AbandonableQuestion::WaitUntil(std::chrono::steady_clock::time_point until,
                                                            const std::stop_token &stop)
{
    std::unique_lock lock(state_->mutex);
    state_->answered.wait_until(lock, stop, until, [this] { return state_->answer.has_value(); });
    if (state_->answer)
        return *state_->answer ? Outcome::Yes : Outcome::No;
    return stop.stop_requested() ? Outcome::Stopped : Outcome::NoAnswer;
}
