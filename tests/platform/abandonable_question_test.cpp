// A question asked on a thread of its own: its answer, a deadline that comes first, a stop that comes
// first, and a question left behind that answers after its asker has gone.
#include "platform/abandonable_question.h"

#include "tests/support/patience.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

using namespace std::chrono_literals;

namespace {

using QuestionOutcome = AbandonableQuestion::Outcome;

// A peer that answers only when the test lets it: what a question's thread blocks on.
struct HeldAnswer {
    std::mutex mutex;
    std::condition_variable released;
    bool answer = false;
    bool free = false;
    std::atomic<int> answered{0};

    void Release(bool with)
    {
        const std::lock_guard lock(mutex);
        answer = with;
        free = true;
        released.notify_all();
    }
    bool Ask()
    {
        std::unique_lock lock(mutex);
        released.wait(lock, [this] { return free; });
        ++answered;
        return answer;
    }
};

std::chrono::steady_clock::time_point DeadlineInPatience()
{
    return std::chrono::steady_clock::now() + testsupport::kPatience;
}

TEST(AbandonableQuestion, AnAnswerEndsTheWait)
{
    for (const bool yes : {true, false}) {
        SCOPED_TRACE(yes);
        AbandonableQuestion question([yes] { return yes; });
        EXPECT_EQ(question.WaitUntil(DeadlineInPatience(), {}), yes ? QuestionOutcome::Yes : QuestionOutcome::No);
        // The answer stays.
        EXPECT_EQ(question.WaitUntil(std::chrono::steady_clock::now(), {}),
                  yes ? QuestionOutcome::Yes : QuestionOutcome::No);
    }
}

// A silent peer holds the wait no longer than its deadline; asked again later, the question gives the
// answer that came meanwhile.
TEST(AbandonableQuestion, ADeadlineEndsTheWaitForASilentPeer)
{
    auto peer = std::make_shared<HeldAnswer>();
    AbandonableQuestion question([peer] { return peer->Ask(); });
    EXPECT_EQ(question.WaitUntil(std::chrono::steady_clock::now() + 50ms, {}), QuestionOutcome::NoAnswer);
    peer->Release(true);
    EXPECT_EQ(question.WaitUntil(DeadlineInPatience(), {}), QuestionOutcome::Yes);
}

// A stop requested from another thread (the signals' thread) ends the wait, however far the deadline is,
// whether it comes while the asker waits or before; the peer is left to answer when it will.
TEST(AbandonableQuestion, AStopEndsTheWaitAtOnce)
{
    auto peer = std::make_shared<HeldAnswer>();
    AbandonableQuestion question([peer] { return peer->Ask(); });
    std::stop_source stop;
    std::thread stopper([&stop] { stop.request_stop(); });
    EXPECT_EQ(question.WaitUntil(DeadlineInPatience(), stop.get_token()), QuestionOutcome::Stopped);
    stopper.join();
    EXPECT_EQ(question.WaitUntil(DeadlineInPatience(), stop.get_token()), QuestionOutcome::Stopped);
    peer->Release(false);
}

// The asker may go while its question is still out: the question's thread ends with the late answer,
// holding nothing of the asker's.
TEST(AbandonableQuestion, AQuestionLeftBehindEndsWithItsLateAnswer)
{
    auto peer = std::make_shared<HeldAnswer>();
    {
        AbandonableQuestion question([peer] { return peer->Ask(); });
        EXPECT_EQ(question.WaitUntil(std::chrono::steady_clock::now() + 10ms, {}), QuestionOutcome::NoAnswer);
    }
    peer->Release(true);
    const auto until = DeadlineInPatience();
    while (peer->answered.load() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(peer->answered.load(), 1);
    // The thread lets go of the peer once it has answered.
    while (peer.use_count() > 1 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(peer.use_count(), 1);
}

} // namespace
