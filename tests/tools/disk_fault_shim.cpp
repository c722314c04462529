// Preloaded into a tool by the tests (LD_PRELOAD), it makes one call that reaches the disk fail as a
// failing disk does: with QV_FAULT=fsync:N the N-th fsync or fdatasync of the process answers EIO, with
// QV_FAULT=write:N the N-th write to a regular file (write or pwrite) does; QV_FAULT=write:N:ENOSPC
// answers a full disk instead. With QV_FAULT_COUNT=PATH it
// fails nothing and writes "<fsyncs> <writes>" to PATH when the process ends, so that a test can try
// every one of them in turn; with QV_FAULT_TRACE=PATH too, it also writes there the size of each write, a
// line each in their order, so that a test that tries some of them can choose writes of every kind.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<long> g_fsyncs{0};
std::atomic<long> g_writes{0};
// The sizes of the first writes, for QV_FAULT_TRACE; no allocation inside a write.
constexpr long kTraced = 1 << 20;
unsigned g_sizes[kTraced];

// The number of the call of that kind that is to fail, or 0.
long FailAt(const char *kind)
{
    const char *fault = std::getenv("QV_FAULT");
    const size_t length = std::strlen(kind);
    if (fault == nullptr || std::strncmp(fault, kind, length) != 0 || fault[length] != ':') {
        return 0;
    }
    return std::atol(fault + length + 1);
}

// The error a failing call answers: EIO, or ENOSPC when the fault says so.
int FaultError()
{
    const char *fault = std::getenv("QV_FAULT");
    return fault != nullptr && std::strstr(fault, ":ENOSPC") != nullptr ? ENOSPC : EIO;
}

bool RegularFile(int fd)
{
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

template <typename F> F Next(const char *name) { return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name)); }

bool FsyncFails() { return ++g_fsyncs == FailAt("fsync"); }

bool WriteFails(int fd, size_t count)
{
    if (!RegularFile(fd)) {
        return false;
    }
    const long n = ++g_writes;
    if (n <= kTraced) {
        g_sizes[n - 1] = static_cast<unsigned>(count);
    }
    return n == FailAt("write");
}

struct Counter {
    ~Counter()
    {
        if (const char *path = std::getenv("QV_FAULT_COUNT")) {
            if (FILE *out = std::fopen(path, "w")) {
                std::fprintf(out, "%ld %ld\n", g_fsyncs.load(), g_writes.load());
                std::fclose(out);
            }
        }
        if (const char *path = std::getenv("QV_FAULT_TRACE")) {
            if (FILE *out = std::fopen(path, "w")) {
                for (long i = 0; i < g_writes.load() && i < kTraced; ++i) {
                    std::fprintf(out, "%u\n", g_sizes[i]);
                }
                std::fclose(out);
            }
        }
    }
} g_counter;

} // namespace

extern "C" {

int fsync(int fd)
{
    if (FsyncFails()) {
        errno = EIO;
        return -1;
    }
    return Next<int (*)(int)>("fsync")(fd);
}

int fdatasync(int fd)
{
    if (FsyncFails()) {
        errno = EIO;
        return -1;
    }
    return Next<int (*)(int)>("fdatasync")(fd);
}

ssize_t write(int fd, const void *buffer, size_t count)
{
    if (WriteFails(fd, count)) {
        errno = FaultError();
        return -1;
    }
    return Next<ssize_t (*)(int, const void *, size_t)>("write")(fd, buffer, count);
}

ssize_t pwrite(int fd, const void *buffer, size_t count, off_t offset)
{
    if (WriteFails(fd, count)) {
        errno = FaultError();
        return -1;
    }
    return Next<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite")(fd, buffer, count, offset);
}

ssize_t pwrite64(int fd, const void *buffer, size_t count, off_t offset)
{
    if (WriteFails(fd, count)) {
        errno = FaultError();
        return -1;
    }
    return Next<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite64")(fd, buffer, count, offset);
}
}
