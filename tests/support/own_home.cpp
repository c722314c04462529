// Runs a command with a home of its own: a fresh folder under the temporary folder, named by HOME and
// holding the XDG folders that its variables name, removed with whatever the command left there once the
// command has ended. The test programs start Qt WebEngine, Chromium and file dialogs, which keep
// settings, caches and downloads in the home; run in the caller's, they filled it.
//
//   own_home <program> [<argument>...]
//
// It ends with the command's exit status (128 + the signal's number when a signal ended it). A
// termination signal it gets goes to the command, so that the home is removed after the command's end.
// Nothing the command started outlives it: whatever is left of its processes once it has ended (a peer
// whose test was killed before it could stop it, a browser's helpers) is ended too, since they all come
// back to this launcher as their parent. The temporary folders a test makes (testsupport::TempDir) are
// named in the file QUORVEL_TEST_LEFTOVERS names, and those the command did not remove go with the home.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <set>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

volatile sig_atomic_t g_child = 0; // the command's pid, for the signal handler; set before it is installed

void PassOn(int signal)
{
    if (g_child > 0)
        ::kill(g_child, signal);
}

int Fail(const std::string &what)
{
    std::fprintf(stderr, "own_home: %s: %s\n", what.c_str(), std::strerror(errno));
    return 125;
}

int RemoveEntry(const char *path, const struct stat *, int, FTW *) { return ::remove(path) == 0 ? 0 : -1; }

// Reaps every child that has ended; true while one is still running.
bool ReapEnded()
{
    for (;;) {
        const pid_t pid = ::waitpid(-1, nullptr, WNOHANG);
        if (pid > 0)
            continue;
        return pid == 0 || (pid < 0 && errno == EINTR);
    }
}

// The line /proc/<pid>/stat holds, or nothing: a process may end between the listing and the read, which
// then fails (ESRCH), and processes come and go all the while the leftovers are ended.
std::string ProcessStat(const char *pid)
{
    const int fd = ::open((std::string("/proc/") + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    char text[4096];
    ssize_t n = 0;
    do
        n = ::read(fd, text, sizeof text);
    while (n < 0 && errno == EINTR);
    ::close(fd);
    return n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
}

// The processes whose parent this launcher now is: orphans of the command come back to it.
std::vector<pid_t> Children()
{
    std::vector<pid_t> children;
    DIR *proc = ::opendir("/proc");
    if (proc == nullptr)
        return children;
    while (const dirent *entry = ::readdir(proc)) {
        char *end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= 0)
            continue;
        const std::string stat = ProcessStat(entry->d_name);
        // "pid (comm) state ppid ..."; comm may hold blanks and parentheses.
        const size_t close = stat.rfind(')');
        char state = 0;
        int ppid = 0;
        if (close != std::string::npos && std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 &&
            ppid == ::getpid() && state != 'Z')
            children.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return children;
}

// Ends what the command left running: SIGTERM once to each, so that a peer can close as it would, and
// SIGKILL to whatever is still there after a short grace; the children of those that end come back here
// in turn, until none is left.
void EndLeftovers()
{
    const auto start = std::chrono::steady_clock::now();
    std::set<pid_t> asked;
    while (ReapEnded()) {
        const bool graceOver = std::chrono::steady_clock::now() - start > std::chrono::seconds(3);
        for (const pid_t pid : Children()) {
            if (graceOver)
                ::kill(pid, SIGKILL);
            else if (asked.insert(pid).second)
                ::kill(pid, SIGTERM);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Removes each folder named in `list` that is still there.
void RemoveListed(const std::string &list)
{
    std::ifstream in(list);
    for (std::string path; std::getline(in, path);) {
        if (!path.empty() && ::access(path.c_str(), F_OK) == 0 &&
            ::nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS) != 0)
            std::fprintf(stderr, "own_home: cannot remove %s: %s\n", path.c_str(), std::strerror(errno));
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: own_home <program> [<argument>...]\n");
        return 2;
    }
    const char *tmp = std::getenv("TMPDIR");
    std::string home = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/quorvel-home-XXXXXX";
    if (::mkdtemp(home.data()) == nullptr)
        return Fail("cannot make a home under " + home);
    const struct {
        const char *variable;
        const char *folder;
    } kFolders[] = {{"XDG_CONFIG_HOME", "/.config"},
                    {"XDG_DATA_HOME", "/.local/share"},
                    {"XDG_CACHE_HOME", "/.cache"},
                    {"XDG_RUNTIME_DIR", "/.runtime"}};
    ::mkdir((home + "/.local").c_str(), 0700);
    for (const auto &f : kFolders) {
        const std::string path = home + f.folder;
        if (::mkdir(path.c_str(), 0700) != 0 || ::setenv(f.variable, path.c_str(), 1) != 0)
            return Fail("cannot make " + path);
    }
    ::setenv("HOME", home.c_str(), 1);
    const std::string leftovers = home + "/.leftovers";
    ::setenv("QUORVEL_TEST_LEFTOVERS", leftovers.c_str(), 1);
    // Orphans of the command come back to this launcher rather than to init, so that they can be ended.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        return Fail("cannot take the command's orphans");

    const pid_t child = ::fork();
    if (child < 0)
        return Fail("cannot start " + std::string(argv[1]));
    if (child == 0) {
        // Killed outright (a test runner's time-out), this launcher takes the command with it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::execvp(argv[1], argv + 1);
        return Fail(std::string("cannot run ") + argv[1]);
    }
    g_child = child;
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT})
        std::signal(signal, PassOn);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    EndLeftovers();
    RemoveListed(leftovers);
    if (::nftw(home.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS) != 0)
        std::fprintf(stderr, "own_home: cannot remove %s: %s\n", home.c_str(), std::strerror(errno));
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
