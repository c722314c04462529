/*
 * Starts command-line tools as child processes and brings their exit status and output back to the
 * tests. Spawn prepares the argument and environment arrays and vforks; in the child, StartTool
 * points the streams at files and execs, while WaitFor polls from the test's side. RunTool does
 * this in one go, RunToolAndSignal puts a signal in between, and RunningTool spreads the steps
 * over an object's life, with reaped_ guarding the pid once it is collected. RunToolOnTerminal
 * uses forkpty instead, as its child needs a terminal. The other helpers handle files and look
 * into /proc.
 */
#include "tests/tools/tool_run.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace toolstest {

namespace {

// The environment a tool starts with: the tests' own, with `extra` put in as putenv would put it
// (NAME=value sets the variable, a bare NAME removes it).
std::vector<std::string> ToolEnvironment(const std::vector<std::string> &extra)
{
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        env.emplace_back(*e);
    }
    // Changes apply in order and each first drops the variable's present value, so the last one
    // for a name wins and no name stands twice.
    for (const auto &change : extra) {
        const std::string name = change.substr(0, change.find('='));
        // The '=' is part of the comparison, so a change to A matches "A=1" but leaves "AB=1"
        // alone.
        std::erase_if(env, [&](const std::string &e) { return e.compare(0, name.size() + 1, name + "=") == 0; });
        if (change.find('=') != std::string::npos) {
            env.push_back(change);
        }
    }
    return env;
}

// Makes the null-terminated array execve expects. The pointers borrow the text of `strings`, which
// must outlive the result unchanged.
std::vector<char *> Pointers(const std::vector<std::string> &strings)
{
    std::vector<char *> pointers;
    for (const auto &s : strings) {
        pointers.push_back(const_cast<char *>(s.c_str()));
    }
    pointers.push_back(nullptr);
    return pointers;
}

// What a started tool's child does before it runs the tool.
struct ToolStart {
    pid_t parent;
    const char *in;
    const char *out;
    const char *err;
    const char *dir;
    const std::vector<int> *closed;
    char *const *args;
    char *const *env;
};

// The child of vfork, which shares the test's memory until its exec: only system calls, on what the
// parent made ready.
[[noreturn]] void StartTool(const ToolStart &start)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers a parent that dies after the prctl call. If the test was gone before
    // that, getppid gives another process and the child leaves by itself.
    if (::getppid() != start.parent) {
        ::_exit(127);
    }
    // Opened before the chdir, so relative stream paths count from the test's folder, while a
    // relative program path counts from the tool's.
    const int in = ::open(start.in, O_RDONLY);
    const int out = ::open(start.out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(start.err, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
        ::_exit(126);
    }
    if (start.dir[0] != '\0' && ::chdir(start.dir) != 0) {
        ::_exit(126);
    }
    // Has to follow the dup2 calls, which would fill these numbers again: with {1}, descriptor 1
    // is first the output file and then closed.
    for (const int fd : *start.closed) {
        ::close(fd);
    }
    ::execve(start.args[0], start.args, start.env);
    ::_exit(127);
}

// Started with vfork: a fork of the test, whose memory under AddressSanitizer is large, copied its page
// tables for every tool it ran, a tenth of a tool test's processor time.
pid_t Spawn(const std::vector<std::string> &argv, const ToolIo &io, const std::string &outPath,
            const std::string &errPath)
{
    // What allocates is done before the vfork. These locals also back the pointers in `start`;
    // they stay alive for the child because vfork holds the calling thread until the child execs
    // or exits.
    const std::vector<char *> args = Pointers(argv);
    const std::vector<std::string> envStrings = ToolEnvironment(io.env);
    const std::vector<char *> env = Pointers(envStrings);
    const ToolStart start{::getpid(),     io.stdinFile.c_str(), outPath.c_str(), errPath.c_str(),
                          io.dir.c_str(), &io.closed,           args.data(),     env.data()};
    const pid_t pid = ::vfork();
    if (pid == 0) {
        StartTool(start);
    }
    return pid;
}

// Polls without blocking so that it can give up: past the deadline the tool is killed and reaped,
// the test fails and the result is -1. The child is asked before the clock, so a tool that has
// ended counts as ended even when the time is up.
int WaitFor(pid_t pid, std::chrono::seconds patience = testsupport::kPatience)
{
    const auto deadline = std::chrono::steady_clock::now() + patience;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            // A tool ended by SIGKILL (9) gives 137, as a shell reports it.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << "the tool did not end";
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace

std::string ReadText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Pattern(size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (auto &b : bytes) {
        // Unsigned arithmetic wraps modulo 2^32, so the sequence is repeatable. The top byte is
        // taken because the low bits of such a generator repeat after short periods. Seed 0 starts
        // with x = 1; the first step gives 1015568748, whose top byte is 60.
        x = x * 1664525u + 1013904223u;
        b = static_cast<char>(x >> 24);
    }
    return bytes;
}

void WriteText(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

ToolResult RunTool(const std::vector<std::string> &argv, const ToolIo &io)
{
    testsupport::TempDir streams("quorvel-tool-io");
    const std::string outPath = io.stdoutFile.empty() ? streams / "out" : io.stdoutFile;
    const pid_t pid = Spawn(argv, io, outPath, streams / "err");
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return {};
    }
    ToolResult result;
    result.status = WaitFor(pid, io.patience);
    if (io.stdoutFile.empty()) {
        result.out = ReadText(outPath);
    }
    result.err = ReadText(streams / "err");
    return result;
}

int RunToolAndSignal(const std::vector<std::string> &argv, const ToolIo &io, const std::function<bool()> &ready,
                     int sig)
{
    testsupport::TempDir streams("quorvel-tool-io");
    const pid_t pid = Spawn(argv, io, streams / "out", streams / "err");
    int status = 0;
    // The point is taken as seen once: what the tool is doing may change how it looks a moment later.
    bool reached = false;
    bool ended = false;
    testsupport::WaitUntil(
        [&] {
            reached = ready();
            // The tool is reaped here only while `ready` does not hold; once it holds, the status
            // is left for WaitFor to collect.
            ended = !reached && ::waitpid(pid, &status, WNOHANG) == pid;
            return reached || ended;
        },
        testsupport::kPatience, std::chrono::milliseconds(1));
    if (!reached) {
        // A tool that has ended was already reaped by the poll above, and its pid may belong to
        // another process by now.
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        ADD_FAILURE() << (ended ? "the tool ended" : "the tool hung")
                      << " before the point to signal it: " << ReadText(streams / "err");
        return -1;
    }
    ::kill(pid, sig);
    return WaitFor(pid, io.patience);
}

// Keeps a copy of `io`, since the argument may be a temporary and Wait still needs its patience
// and stdoutFile.
RunningTool::RunningTool(const std::vector<std::string> &argv, const ToolIo &io) : io_(io)
{
    pid_ = Spawn(argv, io_, io_.stdoutFile.empty() ? streams_ / "out" : io_.stdoutFile, streams_ / "err");
    if (pid_ < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        // Marks a failed start as collected, so that no method passes -1 to kill or waitpid, where
        // it stands for many processes. Wait then gives status -1.
        reaped_ = true;
    }
}

RunningTool::~RunningTool()
{
    if (!reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

bool RunningTool::Ended()
{
    if (!reaped_) {
        int status = 0;
        // A child's end can be collected only once, so the status is kept for Wait.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            reaped_ = true;
        }
    }
    return reaped_;
}

void RunningTool::Signal(int sig)
{
    if (!reaped_) {
        ::kill(pid_, sig);
    }
}

ToolResult RunningTool::Wait()
{
    if (!reaped_) {
        status_ = WaitFor(pid_, io_.patience);
        // Holds after a timeout too, as WaitFor has reaped the tool by then. A second Wait gives
        // the same status and reads the files again.
        reaped_ = true;
    }
    ToolResult result;
    result.status = status_;
    if (io_.stdoutFile.empty()) {
        result.out = ReadText(streams_ / "out");
    }
    result.err = ReadText(streams_ / "err");
    return result;
}

int64_t BytesWritten(pid_t pid)
{
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    int64_t value = 0;
    // A line reads "wchar: 123"; extraction splits at blanks, so the colon stays with the key. A
    // file that did not open ends the loop at once.
    while (io >> key >> value) {
        if (key == "wchar:") {
            return value;
        }
    }
    return -1;
}

bool HasFileIn(pid_t pid, const std::string &folder)
{
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        // The added slash keeps /tmp/a from matching /tmp/ab/file.
        if (std::filesystem::read_symlink(entry.path(), error).string().rfind(folder + "/", 0) == 0) {
            return true;
        }
    }
    return false;
}

bool FolderTakesUnnamedFiles(const std::string &folder)
{
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

int RunInOwnMounts(const std::string &script, const std::vector<std::string> &env)
{
    std::vector<std::string> argv = {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/bash", "-euc", script};
    ToolIo io;
    io.env = env;
    const ToolResult result = RunTool(argv, io);
    if (result.status != 0) {
        ADD_FAILURE() << "the script failed (" << result.status << "): " << result.err << result.out;
    }
    return result.status;
}

} // namespace toolstest

#include <pty.h>

namespace toolstest {

ToolResult RunToolOnTerminal(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                             const std::string &typed)
{
    // An empty `typed` becomes an empty list, which gives the tool /dev/null as input, not an
    // empty line.
    return RunToolOnTerminal(argv, env, typed.empty() ? std::vector<std::string>{} : std::vector<std::string>{typed});
}

ToolResult RunToolOnTerminal(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                             const std::vector<std::string> &typed)
{
    std::vector<char *> args;
    for (const auto &a : argv) {
        args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        // With nothing to type, input is taken off the terminal, so a tool that reads it meets the
        // end of the file instead of waiting. Otherwise descriptor 0 is copied onto itself, which
        // changes nothing.
        const int in = typed.empty() ? ::open("/dev/null", O_RDONLY) : 0;
        if (in < 0 || ::dup2(in, 0) < 0) {
            ::_exit(126);
        }
        for (const auto &e : env) {
            ::putenv(const_cast<char *>(e.c_str()));
        }
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ToolResult result;
    if (pid < 0) {
        ADD_FAILURE() << "forkpty: " << std::strerror(errno);
        return result;
    }
    // Read until the terminal closes (EIO once the child and its descriptors are gone). Each question
    // ("...: ") that shows gets the next line; a line that only shows it was typed counts for none.
    char buffer[4096];
    size_t sent = 0;
    size_t asked = 0;
    for (;;) {
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n > 0) {
            result.err.append(buffer, static_cast<size_t>(n));
            // The search runs over all the text gathered, so a ": " split between two reads is
            // still found. In "Name: " it is found at 4 and `asked` becomes 6.
            for (size_t at = result.err.find(": ", asked); at != std::string::npos && sent < typed.size();
                 at = result.err.find(": ", asked)) {
                asked = at + 2;
                const std::string line = typed[sent] + "\n";
                if (::write(master, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
                    ++sent;
                }
            }
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    ::close(master);
    result.status = WaitFor(pid);
    return result;
}

} // namespace toolstest
