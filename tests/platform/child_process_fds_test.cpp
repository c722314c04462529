// Programs started with descriptors handed to them at fixed numbers, as the browser gets its pipe.
#include "platform/child_process.h"
#include "platform/unique_fd.h"
#include "tests/support/patience.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace {

// One pipe whose write end is placed at `at` in this process (or left where it was with -1).
struct Pipe {
    UniqueFd read, write;
    explicit Pipe(int at = -1)
    {
        UniqueFdPair ends;
        if (!OpenPipe(ends, O_CLOEXEC))
            return;
        // Both ends away from the low numbers first, so that placing one end cannot hit another pipe.
        read.reset(::fcntl(ends.first.get(), F_DUPFD_CLOEXEC, 20));
        write.reset(::fcntl(ends.second.get(), F_DUPFD_CLOEXEC, 20));
        ends = {}; // frees the low numbers, `at` among them
        if (at >= 0 && ::dup3(write.get(), at, O_CLOEXEC) == at)
            write.reset(at);
    }
    void CloseWrite() { write.reset(); }
    std::string ReadAll() const
    {
        std::string got;
        pollfd p{read.get(), POLLIN, 0};
        while (::poll(&p, 1, testsupport::kPatienceMs) > 0) {
            char buf[256];
            const ssize_t n = ::read(read.get(), buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
};

} // namespace

// One start with our write ends at `firstAt` and `secondAt`; prints what went wrong and exits 0 when
// all was right. Runs in a process of its own, where descriptors 3 and 4 may be given up.
[[noreturn]] void StartAndCheck(int firstAt, int secondAt, bool groupLeader)
{
    ::close(3);
    ::close(4);
    Pipe first(firstAt), second(secondAt);
    int error = 0;
    const std::vector<std::string> argv = {"/bin/sh", "-c", "echo one >&3; echo two >&4; test ! -e /proc/self/fd/5"};
    auto child = groupLeader
        ? ChildProcess::SpawnGroupLeader(argv, &error, {first.write.get(), second.write.get()})
        : ChildProcess::Spawn(argv, &error, std::string(), {first.write.get(), second.write.get()});
    if (!child) {
        std::fprintf(stderr, "not started: %d\n", error);
        std::_Exit(1);
    }
    first.CloseWrite();
    second.CloseWrite();
    const std::string one = first.ReadAll(), two = second.ReadAll();
    const bool ended = child->WaitForExit(testsupport::kPatience);
    const bool ok = one == "one\n" && two == "two\n" && ended && child->ExitStatus() == 0;
    if (!ok)
        std::fprintf(stderr, "first got '%s', second got '%s', status %d\n", one.c_str(), two.c_str(),
                     child->ExitStatus());
    std::_Exit(ok ? 0 : 1);
}

TEST(ChildProcess, HandedDescriptorsLandAtTheirNumbers)
{
    struct Case {
        const char *name;
        int firstAt, secondAt; // where our two write ends sit before the start
    };
    // The crossed case is the trap: placing the first at 3 would overwrite the second before it moves.
    const Case cases[] = {{"high_numbers", -1, -1}, {"crossed", 4, 3}, {"already_in_place", 3, 4}};
    for (const bool groupLeader : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (groupLeader ? " group_leader" : " plain"));
            EXPECT_EXIT(StartAndCheck(c.firstAt, c.secondAt, groupLeader), testing::ExitedWithCode(0), "");
        }
    }
}
