#include "platform/file_mask.h"

#include <sys/stat.h>

#include <atomic>

namespace {

// Set once by KeepWriteToOwner before other threads start; read by every thread that starts a program.
std::atomic<int> g_userMask{-1};

} // namespace

void KeepWriteToOwner()
{
    const mode_t user = ::umask(S_IWGRP | S_IWOTH);
    ::umask(user | S_IWGRP | S_IWOTH);
    if (g_userMask.load() < 0)
        g_userMask.store(static_cast<int>(user));
}

int UserFileMask() { return g_userMask.load(); }
