#include "platform/child_process.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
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

// posix_spawn attributes and file actions released on every way out.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup()
    {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup &) = delete;
    SpawnSetup &operator=(const SpawnSetup &) = delete;
};

} // namespace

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
    if (error)
        *error = 0;
    if (argv.empty() || argv[0].empty()) {
        if (error)
            *error = ENOENT;
        return nullptr;
    }
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, STDOUT_FILENO, STDERR_FILENO);
    // Handed descriptors are copied above the child's numbers first, so that placing one cannot
    // overwrite another still to be placed; the copies are ours (close-on-exec) and closed below.
    const int firstFree = STDERR_FILENO + 1 + static_cast<int>(inherit.size());
    std::vector<int> copies;
    struct CloseCopies {
        std::vector<int> &fds;
        ~CloseCopies()
        {
            for (int fd : fds)
                ::close(fd);
        }
    } closeCopies{copies};
    for (size_t i = 0; i < inherit.size(); ++i) {
        const int copy = ::fcntl(inherit[i], F_DUPFD_CLOEXEC, firstFree);
        if (copy < 0) {
            if (error)
                *error = errno;
            return nullptr;
        }
        copies.push_back(copy);
        posix_spawn_file_actions_adddup2(&setup.actions, copy, STDERR_FILENO + 1 + static_cast<int>(i));
    }
    // Log files, sockets and pipes of ours stay ours even when they lack FD_CLOEXEC.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, firstFree);
    if (!workingDir.empty())
        posix_spawn_file_actions_addchdir_np(&setup.actions, workingDir.c_str());

    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
    if (rc != 0) {
        if (error)
            *error = rc;
        return nullptr;
    }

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
