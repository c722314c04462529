#pragma once

#include "tests/support/subprocess.h"

#include <csignal>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace toolstest {

// How a tool is run: its standard input, where its standard output goes, extra environment variables and
// the folder it runs in.
struct ToolIo {
    std::string stdinFile = "/dev/null";
    std::string stdoutFile; // empty: captured
    std::vector<std::string> env;
    std::string dir;
};

// What came back: the exit status (128 + the signal that ended it) and both streams, kept apart.
struct ToolResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs a tool to its end (failing the test when it does not end within the tests' patience).
ToolResult RunTool(const std::vector<std::string> &argv, const ToolIo &io = {});

// Starts a tool, waits until `ready` holds (polled), sends `sig` and reaps it; the status as above, or
// -1 when the tool ended before `ready` held.
int RunToolAndSignal(const std::vector<std::string> &argv, const ToolIo &io, const std::function<bool()> &ready,
                     int sig);

// Runs `script` under bash in a mount namespace of its own (`unshare -m`), where it may mount a small
// tmpfs for a full disk without touching the machine's mounts; the script's exit status.
int RunInOwnMounts(const std::string &script, const std::vector<std::string> &env = {});

std::string ReadText(const std::string &path);
void WriteText(const std::string &path, const std::string &text);

} // namespace toolstest

namespace toolstest {

// Runs a tool with its standard error (and output) on a terminal of its own, as a user at a terminal
// would; the status and everything the terminal showed. With `typed`, standard input is the terminal
// too, and `typed` is typed there once the tool has asked (written "<prompt>: ").
ToolResult RunToolOnTerminal(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                             const std::string &typed = {});

} // namespace toolstest
