#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

// A program started from an argument vector (never through a shell) and reaped by a thread of its own
// as soon as it ends, so no child is left a zombie even when nobody waits for it. The child gets
// /dev/null as standard input and output, none of our other descriptors but those it is handed, and
// default signal handling.
// Any thread.
class ChildProcess
{
public:
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // Starts argv[0] (searched on PATH when it holds no "/"), in `workingDir` when that is not empty.
    // `inherit[i]` becomes the child's descriptor 3 + i (the same descriptor may be given twice).
    // Null with the errno value in `error` when the program cannot be started.
    static std::shared_ptr<ChildProcess> Spawn(const std::vector<std::string> &argv, int *error,
                                               const std::string &workingDir = std::string(),
                                               const std::vector<int> &inherit = {});

    // Like Spawn, but the child leads a process group of its own, so that EndGroup reaches everything it
    // starts, and it is killed when this process dies, however that happens. Call it from the thread that
    // lives as long as the process (the UI thread): the kernel ties the parent-death signal to the thread
    // that started the child.
    // `inherit` as for Spawn; each "NAME=value" of `setEnvironment` stands in the child's environment in
    // place of ours for that name.
    static std::shared_ptr<ChildProcess> SpawnGroupLeader(const std::vector<std::string> &argv, int *error,
                                                          const std::vector<int> &inherit = {},
                                                          const std::vector<std::string> &setEnvironment = {});

    pid_t pid() const { return pid_; }
    // True while the child is stopped by a signal (SIGSTOP, SIGTSTP) or a tracer.
    bool Stopped() const;
    // Ends a group leader and its group: SIGTERM with SIGCONT (a stopped process takes neither SIGTERM
    // nor a clean end otherwise), up to `grace` for the leader to end, then SIGKILL for the whole group.
    // True when the leader has ended.
    bool EndGroup(std::chrono::milliseconds grace);
    bool Running() const;
    // True once the child has ended (and been reaped) within `timeout`.
    bool WaitForExit(std::chrono::milliseconds timeout) const;
    // The wait status of an ended child; -1 while it runs.
    int ExitStatus() const;

private:
    struct State;
    ChildProcess(pid_t pid, std::shared_ptr<State> state);
    static std::shared_ptr<ChildProcess> Adopt(pid_t pid);

    pid_t pid_;
    std::shared_ptr<State> state_;
};

// A file under /proc, whole; empty when it cannot be read. Plain reads: once its process is gone a read
// fails (ESRCH), and a standard stream would throw for that. Any thread.
std::string ReadProcFile(const std::string &path);
