/*
 * Starts, watches and ends the programs that tests run, and finds processes, temporary folders and
 * a port for them. Start() forks a child into a process group of its own and learns through a pipe
 * whether the exec worked. Once it has, pid_ holds the child until Running(), WaitExit() or Stop()
 * reaps it and puts back -1; whichever reaps it takes the exit status, so later calls find no
 * child. RunToEnd() chains Start() and WaitExit() for one-off commands, while the /proc scans find
 * processes by command line or group, whoever started them.
 */
#include "tests/support/subprocess.h"

#include "platform/unique_fd.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// execve hands this on as it stands at the fork, so variables set through ScopedEnv before Start()
// reach the child.
extern char **environ;

namespace testsupport {

namespace {

// Where execvp would find `name`; searched before the fork, since the child may only make
// async-signal-safe calls until it runs the program.
std::string ProgramPath(const std::string &name)
{
    if (name.find('/') != std::string::npos)
        return name;
    const char *path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // The bound is inclusive so that an empty last entry counts as the current folder: for "/bin:"
    // the second pass has start 5 and size 5, and tries "./" plus the name.
    while (start <= dirs.size()) {
        size_t colon = dirs.find(':', start);
        if (colon == std::string::npos)
            colon = dirs.size();
        const std::string candidate = (colon > start ? dirs.substr(start, colon - start) : ".") + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = colon + 1;
    }
    return {};
}

} // namespace

bool Subprocess::Start(const std::vector<std::string> &argv, const std::string &outputFile, std::string *error)
{
    // A reused object ends its earlier child first; overwriting pid_ would leave that one running
    // and unreaped.
    Stop();
    const std::string program = argv.empty() ? std::string() : ProgramPath(argv[0]);
    if (program.empty()) {
        if (error)
            *error = "cannot start " + (argv.empty() ? std::string("an empty command") : argv[0]) + ": not found";
        return false;
    }
    // Built before the fork because growing a vector allocates. The pointers borrow argv's
    // strings, and execve needs the closing null.
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    const char *out = outputFile.empty() ? "/dev/null" : outputFile.c_str();
    UniqueFdPair ready; // carries the child's errno when it cannot run the program; closed on exec
    if (!OpenPipe(ready, O_CLOEXEC)) {
        if (error)
            *error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The child dies with the thread that started it, however the test program ends: a runner's
        // time-out kills the test outright, and an orphan would keep its ports and files.
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Had the parent died before prctl took effect, no death signal would ever come; a changed
        // parent pid reveals that.
        if (::getppid() != parent)
            ::_exit(127);
        int err = 0;
        const int in = ::open("/dev/null", O_RDONLY);
        const int log = ::open(out, O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (in < 0 || log < 0 || ::dup2(in, STDIN_FILENO) < 0 || ::dup2(log, STDOUT_FILENO) < 0 ||
            ::dup2(log, STDERR_FILENO) < 0) {
            err = errno;
        } else {
            ::execve(program.c_str(), args.data(), environ);
            err = errno;
        }
        [[maybe_unused]] const ssize_t n = ::write(ready.second.get(), &err, sizeof err);
        ::_exit(127);
    }
    // The parent's own write end must be closed first, or the read below would never see end of
    // file after a successful exec.
    ready.second.reset();
    if (pid < 0) {
        if (error)
            *error = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    ::setpgid(pid, pid); // also here, so that a signal to the group reaches it from the start
    // The read blocks until the child execs, which closes the pipe and yields 0 bytes, or fails,
    // which yields a whole errno such as ENOENT.
    int childErr = 0;
    ssize_t n;
    do {
        n = ::read(ready.first.get(), &childErr, sizeof childErr);
    } while (n < 0 && errno == EINTR);
    ready.first.reset();
    if (n == static_cast<ssize_t>(sizeof childErr)) {
        ::waitpid(pid, nullptr, 0);
        if (error)
            *error = "cannot start " + argv[0] + ": " + std::strerror(childErr);
        return false;
    }
    pid_ = pid;
    return true;
}

bool Subprocess::Running()
{
    if (pid_ <= 0)
        return false;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    // waitpid gives 0 while the child lives, and ECHILD when it was already reaped elsewhere. The
    // status is dropped here, so use WaitExit() when the exit code matters.
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
        pid_ = -1;
        return false;
    }
    return true;
}

bool Subprocess::WaitExit(std::chrono::milliseconds timeout, int *exitCode)
{
    if (pid_ <= 0)
        return false;
    int status = 0;
    // The poll itself reaps the child and fills status. On a time-out pid_ stays set, so Stop()
    // can still end it.
    if (!WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, timeout, std::chrono::milliseconds(10)))
        return false;
    endSignal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    // "exit 3" gives 3; an end by SIGTERM, signal 15, gives 128 + 15 = 143.
    if (exitCode)
        *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    ::kill(-pid_, SIGKILL); // stragglers left in the group
    pid_ = -1;
    return true;
}

bool Subprocess::Stop(std::chrono::milliseconds grace)
{
    if (pid_ <= 0)
        return true;
    ::kill(-pid_, SIGTERM);
    ::kill(pid_, SIGTERM);
    int status = 0;
    // True for any end within the grace time, whatever the exit status, even if the child had
    // exited before the signal.
    bool gentle =
        WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, grace, std::chrono::milliseconds(10));
    if (!gentle) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
    ::kill(-pid_, SIGKILL); // stragglers left in the group
    // A reaped pid may be reused by the system, so it is forgotten before a later call could
    // signal a stranger.
    pid_ = -1;
    return gentle;
}

int RunToEnd(const std::vector<std::string> &argv, const std::string &outputFile, std::chrono::milliseconds timeout)
{
    Subprocess p;
    std::string error;
    if (!p.Start(argv, outputFile, &error)) {
        ADD_FAILURE() << error;
        return -1;
    }
    int code = -1;
    // On a time-out code keeps its -1, and p's destructor stops the program on return.
    if (!p.WaitExit(timeout, &code))
        ADD_FAILURE() << argv[0] << " did not end";
    return code;
}

// Unlike Stop(), this kills just the one pid and not its group; status is filled on both paths.
bool ReapWithin(pid_t pid, int *status, std::chrono::milliseconds timeout)
{
    if (WaitUntil([&] { return ::waitpid(pid, status, WNOHANG) == pid; }, timeout, std::chrono::milliseconds(10)))
        return true;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, status, 0);
    return false;
}

void NoteTemporaryFolder(const std::string &path)
{
    const char *list = std::getenv("QUORVEL_TEST_LEFTOVERS");
    if (list == nullptr || *list == '\0')
        return;
    const UniqueFd fd(::open(list, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    const std::string line = path + "\n";
    // One write with O_APPEND: lines of several threads never interleave.
    if (!fd || ::write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        ADD_FAILURE() << "cannot note " << path << " in " << list << ": " << std::strerror(errno);
}

TempDir::TempDir(const std::string &prefix)
{
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    // Going on with an empty path_ would make operator/ name files directly under the root folder.
    if (::mkdtemp(tmpl.data()) == nullptr)
        std::abort();
    path_ = tmpl;
    NoteTemporaryFolder(path_);
}

TempDir::~TempDir()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

int FreeLoopbackPort()
{
    const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    // Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The socket
    // closes on return, so another program may take the port before the caller does; 0 means
    // failure.
    if (::bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd.get(), reinterpret_cast<sockaddr *>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    return port;
}

std::vector<pid_t> ProcessesMentioning(const std::string &needle)
{
    std::vector<pid_t> found;
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return found;
    while (const dirent *entry = ::readdir(proc)) {
        char *end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Skips entries that are not wholly a number, such as "self", and this process, whose own
        // arguments may hold the needle.
        if (*end != '\0' || pid <= 0 || pid == ::getpid())
            continue;
        const std::string cmdline = ReadProcFile("/proc/" + std::string(entry->d_name) + "/cmdline");
        if (cmdline.find(needle) != std::string::npos)
            found.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return found;
}

std::vector<pid_t> ProcessGroupMembers(pid_t group)
{
    std::vector<pid_t> members;
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return members;
    while (const dirent *entry = ::readdir(proc)) {
        char *end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= 0)
            continue;
        const std::string stat = ReadProcFile("/proc/" + std::string(entry->d_name) + "/stat");
        // "pid (comm) state ppid pgrp ..."; comm may hold blanks and parentheses.
        const size_t close = stat.rfind(')');
        // Parsing starts after the last parenthesis: "7 (a) b) S 1 7" leaves " S 1 7", so state is
        // S, ppid 1 and pgrp 7.
        char state = 0;
        int ppid = 0, pgrp = 0;
        if (close != std::string::npos &&
            std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 && pgrp == group &&
            state != 'Z')
            members.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return members;
}

bool RunningAsRoot() { return ::geteuid() == 0; }

} // namespace testsupport
