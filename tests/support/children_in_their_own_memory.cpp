// Linked into every program of the ThreadSanitizer build (cmake/QuorvelOptions.cmake). QProcess starts a
// program through clone() with CLONE_VM | CLONE_VFORK: the child runs in the parent's memory, on the
// parent thread's sanitizer state, until it execs. The sanitizer does not know of that child, and the
// calls it intercepts there (closing descriptors, the exec itself, which never returns to undo its
// bookkeeping) are booked to the thread that started the program: afterwards that thread's mutexes went
// unseen, and a wait on a condition variable was reported as a race with the thread that signalled it.
// Here such a child gets a copy of the memory instead, as fork() gives it, so the sanitizer's state of
// the parent stays its own; the child still runs the same function on its own stack, and the parent
// learns of its start and its failure through the pipe QProcess keeps for that.
#include <dlfcn.h>
#include <sched.h>
#include <sys/types.h>

#include <cstdarg>

extern "C" int clone(int (*fn)(void *), void *stack, int flags, void *arg, ...)
{
    va_list rest;
    va_start(rest, arg);
    pid_t *parentTid = va_arg(rest, pid_t *);
    void *tls = va_arg(rest, void *);
    pid_t *childTid = va_arg(rest, pid_t *);
    va_end(rest);
    using Clone = int (*)(int (*)(void *), void *, int, void *, ...);
    static const auto real = reinterpret_cast<Clone>(dlsym(RTLD_NEXT, "clone"));
    constexpr int kSharedMemory = CLONE_VM | CLONE_VFORK;
    if ((flags & kSharedMemory) == kSharedMemory)
        flags &= ~kSharedMemory;
    return real(fn, stack, flags, arg, parentTid, tls, childTid);
}
