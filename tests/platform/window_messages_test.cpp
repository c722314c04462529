// Posts from other threads to a thread's event queue: the window's messages and the log's echo to the
// status line, from several threads at once. Qt's queue orders them under a lock the thread checker
// cannot see; its reports of that queue are left out by the poster's name, so the poster must be in them.
#include "platform/program_log.h"
#include "platform/window_messages.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace {

class CountingReceiver : public QObject
{
public:
    bool event(QEvent *e) override
    {
        if (e->type() != WindowMessageType(WM_CDPMSG))
            return QObject::event(e);
        count += static_cast<const WindowMessage *>(e)->wParam();
        return true;
    }
    int count = 0;
};

} // namespace

TEST(QueuedPosts, FromManyThreadsAtOnceAllArrive)
{
    constexpr int kThreads = 4;
    constexpr int kPosts = 3000;
    CountingReceiver receiver;
    int echoed = 0;
    SetLogStatusSink(&receiver, [&](const QString &) { ++echoed; });
    const struct {
        const char *name;
        std::function<void()> post;
        const int &arrived;
    } cases[] = {
        {"window_message", [&] { PostWindowMessage(&receiver, WM_CDPMSG, 1); }, receiver.count},
        {"log_echo", [] { AppendLog(u"echoed"_qs); }, echoed},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&] {
                while (!go.load())
                    std::this_thread::yield();
                for (int i = 0; i < kPosts; ++i)
                    c.post();
            });
        go.store(true);
        for (auto &t : threads)
            t.join();
        QCoreApplication::sendPostedEvents();
        EXPECT_EQ(c.arrived, kThreads * kPosts);
    }
    SetLogStatusSink(nullptr, {});
}
