#include "platform/ui_thread.h"

#include <QCoreApplication>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace {

TEST(UiThread, PassesOnTheApplicationThread)
{
    ASSERT_NE(QCoreApplication::instance(), nullptr);
    EXPECT_TRUE(OnUiThread());
    AssertUiThread("PassesOnTheApplicationThread"); // returns: a fault here would end the program
}

TEST(UiThread, OtherThreadsAreNotTheUiThread)
{
    bool onUi = true;
    std::thread worker([&] { onUi = OnUiThread(); });
    worker.join();
    EXPECT_FALSE(onUi);

    // A QThread is no exception: only the application object's thread counts. QThread::wait orders the
    // thread's write before its return, but inside QtCore, where ThreadSanitizer does not see it (a thread
    // that ends before the wait begins leaves it no edge at all): the flag is atomic for that build.
    std::atomic<bool> onQThread = true;
    std::unique_ptr<QThread> thread(QThread::create([&] { onQThread = OnUiThread(); }));
    thread->start();
    thread->wait();
    EXPECT_FALSE(onQThread);
}

TEST(UiThreadDeathTest, AbortsOffTheUiThreadNamingTheCaller)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            std::thread worker([] { AssertUiThread("SomeHandler"); });
            worker.join();
        },
        "SomeHandler called off the UI thread");
}

} // namespace
