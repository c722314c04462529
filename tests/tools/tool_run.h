#pragma once

#include "tests/support/patience.h"
#include "tests/support/subprocess.h"

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace toolstest {

// How a tool is run: its standard input, where its standard output goes, extra environment variables, the
// folder it runs in and the standard descriptors it starts with closed (as `<&-`, `>&-`, `2>&-` leave them).
struct ToolIo {
    std::string stdinFile = "/dev/null";
    std::string stdoutFile; // empty: captured
    std::vector<std::string> env;
    std::string dir;
    std::vector<int> closed;
    // How long it may take before the test gives up on it.
    std::chrono::seconds patience = testsupport::kPatience;
};

// What came back: the exit status (128 + the signal that ended it) and both streams, kept apart.
struct ToolResult {
    int status = -1;
    std::string out;
    std::string err;
};

// The environment that gives the tools the tests' archive password.
inline const std::vector<std::string> kPasswordEnv = {"QV_PW=pw"};

// Runs a tool to its end (failing the test when it does not end within the tests' patience).
ToolResult RunTool(const std::vector<std::string> &argv, const ToolIo &io = {});

// Starts a tool, waits until `ready` holds (polled), sends `sig` and reaps it; the status as above, or
// -1 when the tool ended before `ready` held.
int RunToolAndSignal(const std::vector<std::string> &argv, const ToolIo &io, const std::function<bool()> &ready,
                     int sig);

// A tool started and left running, to be waited for (or, on the way out, killed) later.
class RunningTool
{
public:
    explicit RunningTool(const std::vector<std::string> &argv, const ToolIo &io = {});
    RunningTool(const RunningTool &) = delete;
    RunningTool &operator=(const RunningTool &) = delete;
    ~RunningTool();
    pid_t Pid() const { return pid_; }
    // Whether it has ended (it is reaped then, and Wait returns at once).
    bool Ended();
    // Sends a signal (while it has not been reaped).
    void Signal(int sig);
    // Waits for its end (failing the test when it does not end within the tests' patience).
    ToolResult Wait();

private:
    testsupport::TempDir streams_{"quorvel-tool-io"};
    ToolIo io_;
    pid_t pid_ = -1;
    int status_ = -1;
    bool reaped_ = false;
};

// The bytes a running process has written so far (its write calls, as the kernel counts them); -1 once
// it is gone.
int64_t BytesWritten(pid_t pid);

// Whether the process has a file of `folder` open (an unnamed one included).
bool HasFileIn(pid_t pid, const std::string &folder);
// Whether the file system of `folder` makes unnamed files (O_TMPFILE).
bool FolderTakesUnnamedFiles(const std::string &folder);

// Runs `script` under bash in a mount namespace of its own (`unshare -m`), where it may mount a small
// tmpfs for a full disk without touching the machine's mounts; the script's exit status.
int RunInOwnMounts(const std::string &script, const std::vector<std::string> &env = {});

std::string ReadText(const std::string &path);
// `size` bytes that look random and are the same for the same seed.
std::string Pattern(size_t size, unsigned seed);
void WriteText(const std::string &path, const std::string &text);

} // namespace toolstest

namespace toolstest {

// Runs a tool with its standard error (and output) on a terminal of its own, as a user at a terminal
// would; the status and everything the terminal showed. With `typed`, standard input is the terminal
// too, and `typed` is typed there once the tool has asked (written "<prompt>: ").
ToolResult RunToolOnTerminal(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                             const std::string &typed = {});
// The same with one line typed after each question the tool asks, in turn.
ToolResult RunToolOnTerminal(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                             const std::vector<std::string> &typed);

} // namespace toolstest
