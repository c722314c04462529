#include "platform/child_process.h"

#include "beside/file_io.h"
#include "platform/fd_write.h"
#include "platform/file_mask.h"
#include "platform/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

struct ChildProcess::State {
    std::mutex mutex;
    std::condition_variable ended;
    bool exited = false;
    int status = -1;
    std::thread reaper;
};

namespace {

// argv as exec takes it: pointers into the strings, null-terminated.
std::vector<char *> ArgumentPointers(const std::vector<std::string> &argv)
{
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    return args;
}

// Our environment with each "NAME=value" of `set` in place of that name's entry (or added).
std::vector<std::string> EnvironmentWith(const std::vector<std::string> &set)
{
    const auto nameOf = [](const std::string &entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> env;
    for (char **entry = environ; entry && *entry; ++entry) {
        const std::string name = nameOf(*entry);
        if (std::none_of(set.begin(), set.end(), [&](const std::string &s) { return nameOf(s) == name; }))
            env.emplace_back(*entry);
    }
    env.insert(env.end(), set.begin(), set.end());
    return env;
}

// The file that execv would run for argv[0]: itself when it names a path, else the first executable
// match on PATH. Found before fork, since the child may only make async-signal-safe calls.
std::string ResolveProgram(const std::string &name)
{
    if (name.empty())
        return std::string();
    if (name.find('/') != std::string::npos)
        return name;
    const char *path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    for (;;) {
        const size_t end = dirs.find(':', start);
        std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        struct stat info;
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end == std::string::npos)
            return std::string();
        start = end + 1;
    }
}

// How a forked child is set up before its exec.
struct ChildSetup {
    const char *program;
    char *const *args;
    pid_t parent;
    bool groupLeader;       // a process group of its own, killed when we die
    const char *workingDir; // null: ours
    int mask;               // the file-mode mask to restore; -1: keep ours
    const std::vector<int> *inherit;
    char *const *env; // null: ours
};

// The forked child's end when its set-up or exec fails: the errno value goes to the parent.
[[noreturn]] void ReportAndExit(int report)
{
    const int e = errno;
    WriteAllToFd(report, &e, sizeof e);
    ::_exit(127);
}

// The forked child, up to its exec; only async-signal-safe calls. On failure the errno value goes
// through `report` (closed on exec) and the child ends.
[[noreturn]] void RunChild(const ChildSetup &setup, int report)
{
    const std::vector<int> &inherit = *setup.inherit;
    if (setup.groupLeader) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died before the parent-death signal was armed.
        if (::getppid() != setup.parent)
            ::_exit(127);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGCHLD, SIGTERM, SIGINT, SIGHUP})
        ::signal(sig, SIG_DFL);
    if (setup.mask >= 0)
        ::umask(static_cast<mode_t>(setup.mask));
    if (setup.workingDir && ::chdir(setup.workingDir) != 0)
        ReportAndExit(report);
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open("/dev/null", O_WRONLY);
    if (in < 0 || out < 0 || ::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
        ::dup2(out, STDERR_FILENO) < 0)
        ReportAndExit(report);
    // Handed descriptors go to 3, 4, ...: the report pipe and every one of them are first copied above
    // those numbers, so that placing one cannot overwrite another or the pipe.
    const int firstFree = STDERR_FILENO + 1 + static_cast<int>(inherit.size());
    report = ::fcntl(report, F_DUPFD_CLOEXEC, firstFree);
    if (report < 0)
        ::_exit(127);
    bool placed = true;
    int copies[16];
    for (size_t i = 0; placed && i < inherit.size() && i < std::size(copies); ++i) {
        copies[i] = ::fcntl(inherit[i], F_DUPFD_CLOEXEC, firstFree);
        placed = copies[i] >= 0;
    }
    for (size_t i = 0; placed && i < inherit.size(); ++i)
        placed = i < std::size(copies) && ::dup2(copies[i], STDERR_FILENO + 1 + static_cast<int>(i)) >= 0;
    if (!placed)
        ReportAndExit(report);
    // Everything of ours but those and the report pipe, which closes itself on exec: log files, sockets
    // and pipes of ours stay ours even when they lack FD_CLOEXEC.
    if (report > firstFree)
        ::close_range(static_cast<unsigned>(firstFree), static_cast<unsigned>(report) - 1, 0);
    ::close_range(static_cast<unsigned>(report) + 1, ~0U, 0);
    ::execve(setup.program, setup.args, setup.env ? setup.env : environ);
    ReportAndExit(report);
}

// Forks and runs `argv` as `RunChild` sets it up; the child is adopted once its exec succeeded.
std::shared_ptr<ChildProcess> Start(const std::vector<std::string> &argv, int *error, bool groupLeader,
                                    const std::string &workingDir, const std::vector<int> &inherit,
                                    const std::vector<std::string> &setEnvironment,
                                    const std::function<std::shared_ptr<ChildProcess>(pid_t)> &adopt)
{
    if (error)
        *error = 0;
    const std::string program = argv.empty() ? std::string() : ResolveProgram(argv[0]);
    if (program.empty()) {
        if (error)
            *error = ENOENT;
        return nullptr;
    }
    std::vector<char *> args = ArgumentPointers(argv);
    const std::vector<std::string> environment = EnvironmentWith(setEnvironment);
    std::vector<char *> env = ArgumentPointers(environment);

    UniqueFdPair report;
    if (!OpenPipe(report, O_CLOEXEC)) {
        if (error)
            *error = errno;
        return nullptr;
    }
    const ChildSetup setup{.program = program.c_str(),
                           .args = args.data(),
                           .parent = ::getpid(),
                           .groupLeader = groupLeader,
                           .workingDir = workingDir.empty() ? nullptr : workingDir.c_str(),
                           .mask = UserFileMask(),
                           .inherit = &inherit,
                           .env = setEnvironment.empty() ? nullptr : env.data()};
    const pid_t pid = ::fork();
    if (pid == 0)
        RunChild(setup, report.second.get());
    report.second.reset();
    if (pid < 0) {
        if (error)
            *error = errno;
        return nullptr;
    }
    // Also here, so that the group exists before anyone signals it, whichever side runs first.
    if (groupLeader)
        ::setpgid(pid, pid);
    int childError = 0;
    const ssize_t n = ReadSome(report.first.get(), &childError, sizeof childError);
    report.first.reset();
    if (n == static_cast<ssize_t>(sizeof childError)) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
        if (error)
            *error = childError;
        return nullptr;
    }
    return adopt(pid);
}

} // namespace

std::string ReadProcFile(const std::string &path)
{
    std::string text;
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ReadSome(fd.get(), buffer, sizeof buffer);
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

ChildProcess::ChildProcess(pid_t pid, std::shared_ptr<State> state) : pid_(pid), state_(std::move(state)) {}

ChildProcess::~ChildProcess()
{
    // The reaper holds its own reference to the state; a child that still runs is reaped later.
    std::unique_lock lock(state_->mutex);
    if (state_->exited) {
        lock.unlock();
        if (state_->reaper.joinable())
            state_->reaper.join();
    } else if (state_->reaper.joinable()) {
        state_->reaper.detach();
    }
}

std::shared_ptr<ChildProcess> ChildProcess::Spawn(const std::vector<std::string> &argv, int *error,
                                                  const std::string &workingDir, const std::vector<int> &inherit)
{
    return Start(argv, error, false, workingDir, inherit, {}, &ChildProcess::Adopt);
}

std::shared_ptr<ChildProcess> ChildProcess::Adopt(pid_t pid)
{
    auto state = std::make_shared<State>();
    state->reaper = std::thread([pid, state] {
        int status = 0;
        pid_t r;
        do {
            r = ::waitpid(pid, &status, 0);
        } while (r < 0 && errno == EINTR);
        std::lock_guard lock(state->mutex);
        state->exited = true;
        state->status = r == pid ? status : -1;
        state->ended.notify_all();
    });
    return std::shared_ptr<ChildProcess>(new ChildProcess(pid, std::move(state)));
}

std::shared_ptr<ChildProcess> ChildProcess::SpawnGroupLeader(const std::vector<std::string> &argv, int *error,
                                                             const std::vector<int> &inherit,
                                                             const std::vector<std::string> &setEnvironment)
{
    return Start(argv, error, true, std::string(), inherit, setEnvironment, &ChildProcess::Adopt);
}

bool ChildProcess::Stopped() const
{
    if (!Running())
        return false;
    // /proc/<pid>/stat: "pid (comm) S ..."; comm may hold blanks and parentheses, the state follows the last ")".
    const std::string text = ReadProcFile("/proc/" + std::to_string(pid_) + "/stat");
    const size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size())
        return false;
    const char state = text[close + 2];
    return state == 'T' || state == 't';
}

bool ChildProcess::EndGroup(std::chrono::milliseconds grace)
{
    if (Running()) {
        ::kill(-pid_, SIGTERM);
        ::kill(-pid_, SIGCONT);
        WaitForExit(grace);
        // Helpers that the leader started may outlive it by a moment, or be stuck; none may stay.
        ::kill(-pid_, SIGKILL);
    } else if (::kill(pid_, 0) != 0 && errno == ESRCH) {
        // The leader ended earlier. Its number can name a group of ours only while no process holds it
        // (a new process with that number could lead an unrelated group).
        ::kill(-pid_, SIGKILL);
    }
    return WaitForExit(std::chrono::seconds(5));
}

bool ChildProcess::Running() const
{
    std::lock_guard lock(state_->mutex);
    return !state_->exited;
}

bool ChildProcess::WaitForExit(std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(state_->mutex);
    return state_->ended.wait_for(lock, timeout, [this] { return state_->exited; });
}

int ChildProcess::ExitStatus() const
{
    std::lock_guard lock(state_->mutex);
    return state_->exited ? state_->status : -1;
}
