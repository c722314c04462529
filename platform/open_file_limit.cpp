/*
 * Raises the process's soft descriptor limit where it can and reports the limits then in force.
 */
#include "platform/open_file_limit.h"

#include <algorithm>

OpenFileLimit RaiseOpenFileLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return {RLIM_INFINITY, RLIM_INFINITY}; // nothing known, nothing refused
    // With a hard limit of 4096 this is 4096, not 8192.
    const rlim_t wanted = std::min(limit.rlim_max, kOpenFilesWanted);
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        rlimit raised = limit;
        raised.rlim_cur = wanted;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return {limit.rlim_cur, limit.rlim_max};
}
