#include "platform/stderr_line.h"

#include "platform/fd_write.h"

#include <atomic>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

// The descriptor the program was started with as its standard error while the diversion lasts, -1
// otherwise: set and cleared by the diversion on the entry's thread, read on any thread.
std::atomic<int> g_ownFd{-1};

} // namespace

void SetOwnStderrFd(int fd) { g_ownFd = fd; }

int OwnStderrFd() { return g_ownFd; }

void SayOnStderr(std::string_view line)
{
    std::string whole(line);
    whole += '\n';
    const int own = g_ownFd;
    if (own < 0)
        std::fflush(stderr);
    WriteAllToFd(own >= 0 ? own : STDERR_FILENO, whole.data(), whole.size());
}
