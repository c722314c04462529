// Runs a command with a home of its own: a fresh folder under the temporary folder, named by HOME and
// holding the XDG folders that its variables name, removed with whatever the command left there once the
// command has ended. The test programs start Qt WebEngine, Chromium and file dialogs, which keep
// settings, caches and downloads in the home; run in the caller's, they filled it.
//
//   own_home <program> [<argument>...]
//
// It ends with the command's exit status (128 + the signal's number when a signal ended it). A
// termination signal it gets goes to the command, so that the home is removed after the command's end.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
    if (::nftw(home.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS) != 0)
        std::fprintf(stderr, "own_home: cannot remove %s: %s\n", home.c_str(), std::strerror(errno));
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
