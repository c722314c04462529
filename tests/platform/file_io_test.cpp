// The reads and writes of the one file I/O layer go on through a signal that interrupts them: a reader
// asleep on a pipe that a signal handler (installed without SA_RESTART) wakes gets all it asked for, and
// a writer stopped part way by one writes the rest.
#include "beside/file_io.h"
#include "tests/support/subprocess.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace {

std::atomic<int> g_signals{0};

void CountSignal(int) { g_signals.fetch_add(1); }

// Installs a handler for SIGUSR1 that interrupts the call it lands in (no SA_RESTART), for the test's time.
struct InterruptingSignal {
    InterruptingSignal()
    {
        struct sigaction action {};
        action.sa_handler = CountSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        ::sigaction(SIGUSR1, &action, &old);
    }
    ~InterruptingSignal() { ::sigaction(SIGUSR1, &old, nullptr); }
    struct sigaction old {};
};

// Whether the thread `tid` of this process sleeps in the kernel (a blocked read or write).
bool Asleep(pid_t tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
}

} // namespace

TEST(FileIo, ACallInterruptedBySignalGoesOn)
{
    enum class Call { Read, Write };
    const struct {
        const char *name;
        Call call;
    } cases[] = {{"read_of_a_pipe", Call::Read}, {"write_to_a_full_pipe", Call::Write}};
    const InterruptingSignal handler;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int pipeFds[2];
        ASSERT_EQ(::pipe(pipeFds), 0);
        // More than a pipe holds, so that the writer sleeps with part of it written.
        const std::string bytes = std::string(256 << 10, 'x') + "end";
        std::string got(bytes.size(), '\0');
        std::atomic<pid_t> tid{0};
        size_t done = 0;
        int error = -1;
        std::thread caller([&] {
            tid = ::gettid();
            if (c.call == Call::Read)
                done = ReadFull(pipeFds[0], got.data(), got.size(), &error);
            else
                done = WriteFull(pipeFds[1], bytes.data(), bytes.size(), &error);
        });
        const int before = g_signals.load();
        ASSERT_TRUE(testsupport::WaitUntil([&] { return tid != 0 && Asleep(tid); }, testsupport::kPatience,
                                           std::chrono::milliseconds(1)));
        ::pthread_kill(caller.native_handle(), SIGUSR1);
        ASSERT_TRUE(testsupport::WaitUntil([&] { return g_signals.load() > before; }, testsupport::kPatience,
                                           std::chrono::milliseconds(1)));
        // The other end now moves the bytes, and the call must take them all.
        if (c.call == Call::Read) {
            EXPECT_EQ(WriteFull(pipeFds[1], bytes.data(), bytes.size()), bytes.size());
        } else {
            EXPECT_EQ(ReadFull(pipeFds[0], got.data(), got.size()), got.size());
        }
        caller.join();
        EXPECT_EQ(error, 0) << std::strerror(error);
        EXPECT_EQ(done, bytes.size());
        EXPECT_TRUE(got == bytes) << "the bytes came through changed";
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
    }
}
