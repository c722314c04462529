#pragma once

#include "platform/child_process.h"
#include "tests/support/patience.h"

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

// A child process of a test: started from an argument vector in a process group of its own, output
// appended to a file (or discarded), ended and reaped by Stop() or the destructor, and killed by the
// system when the thread that started it ends (a test program killed on a time-out runs no
// destructor). Test thread only.
class Subprocess
{
public:
    Subprocess() = default;
    Subprocess(const Subprocess &) = delete;
    Subprocess &operator=(const Subprocess &) = delete;
    ~Subprocess() { Stop(); }

    // False with `error` set when the program cannot be started. Descriptors without FD_CLOEXEC are inherited.
    bool Start(const std::vector<std::string> &argv, const std::string &outputFile, std::string *error);
    // SIGTERM to the group, SIGKILL after `grace`; reaps the child. Returns true when it ended on SIGTERM.
    bool Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
    // True while the child has not exited (reaps it when it has).
    bool Running();
    // Waits up to `timeout` for the child to exit on its own and reaps it; false when it is still
    // running. `exitCode` gets its exit status, or 128 + the signal that ended it.
    bool WaitExit(std::chrono::milliseconds timeout, int *exitCode);
    bool WaitExit(int *exitCode) { return WaitExit(kPatience, exitCode); }
    // After WaitExit: the signal that ended the child, 0 when it exited.
    int endSignal() const { return endSignal_; }

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int endSignal_ = 0;
};

// Runs a program to its end with its output in `outputFile`: its exit code (128 + signal), or -1 with a
// test failure when it could not start or did not end within `timeout`.
int RunToEnd(const std::vector<std::string> &argv, const std::string &outputFile,
             std::chrono::milliseconds timeout = kPatience);

// Waits for the child `pid` that the test forked itself to end, and reaps it: true with waitpid's `status`
// when it ended within `timeout`; else false, the child killed and reaped.
bool ReapWithin(pid_t pid, int *status, std::chrono::milliseconds timeout = kPatience);

// Names a temporary folder the test made to the launcher that runs it (tests/support/own_home), which
// removes it after the test if the test could not (a test killed on its time-out runs no destructor).
void NoteTemporaryFolder(const std::string &path);

// A fresh folder under /tmp, removed with everything in it by the destructor, or after the test by the
// launcher when the test ended before it could.
class TempDir
{
public:
    explicit TempDir(const std::string &prefix = "quorvel-test");
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    ~TempDir();
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort();

// Processes (other than this one) whose command line mentions `needle`.
std::vector<pid_t> ProcessesMentioning(const std::string &needle);

// Live (not zombie) processes whose process group is `group`.
std::vector<pid_t> ProcessGroupMembers(pid_t group);

bool RunningAsRoot();

// Reading /proc safely is the platform's job; the tests read it the same way.
using ::ReadProcFile;

// Polls `ready` until it returns true or the deadline passes.
template <typename Pred>
bool WaitUntil(Pred ready, std::chrono::milliseconds timeout = kPatience,
               std::chrono::milliseconds step = std::chrono::milliseconds(20));

} // namespace testsupport

#include <thread>

template <typename Pred>
bool testsupport::WaitUntil(Pred ready, std::chrono::milliseconds timeout, std::chrono::milliseconds step)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (ready())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(step);
    }
}
