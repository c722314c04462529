/*
 * Creates pipes and socket pairs and hands both descriptors to a UniqueFdPair.
 */
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <sys/socket.h>

bool OpenPipe(UniqueFdPair &ends, int flags)
{
    int fds[2];
    if (::pipe2(fds, flags) != 0)
        return false;
    // Reached only on success, so a failed call leaves the descriptors already in `ends` open.
    ends.first.reset(fds[0]);
    ends.second.reset(fds[1]);
    return true;
}

bool OpenSocketPair(UniqueFdPair &ends, int type)
{
    int fds[2];
    if (::socketpair(AF_UNIX, type, 0, fds) != 0)
        return false;
    ends.first.reset(fds[0]);
    ends.second.reset(fds[1]);
    return true;
}
