// Preloaded into a tool by the tests (LD_PRELOAD), it makes one call that reaches the disk fail as a
// failing disk does: with QV_FAULT=fsync:N the N-th fsync or fdatasync of the process answers EIO, with
// QV_FAULT=write:N the N-th write to a regular file (write or pwrite) does; QV_FAULT=write:N:ENOSPC
// answers a full disk instead. QV_FAULT=open:N fails the N-th opening of a regular file (it is opened,
// closed again and EIO answered, as a network file system may), QV_FAULT=read:N the N-th read from one.
// With QV_FAULT_ON=SUFFIX only files whose path ends in SUFFIX are opened and read under count. With
// QV_FAULT_COUNT=PATH it fails nothing and writes "<fsyncs> <writes> <opens> <reads>" to PATH when the
// process ends, so that a test can try every one of them in turn; with QV_FAULT_TRACE=PATH too, it also
// writes there the size of each write, a line each in their order, so that a test that tries some of
// them can choose writes of every kind.
//
// It also changes the tree a tool reads at a chosen point, as another process could: with
// QV_SWAP_FOLDER=PATH and QV_SWAP_TO=TARGET the folder PATH is renamed away and a symbolic link to TARGET
// put in its place just before the QV_SWAP_AT-th (default 1st) opendir or open of PATH; with
// QV_CHANGE_FILE=SUFFIX and QV_CHANGE=grow (or truncate) a file whose path ends in SUFFIX gets a line
// appended (or is cut to nothing) right after the first read from it.
// The glibc names the fortified callers reach (__open_2, __read_chk ...) are taken as well, and the
// shim's own definitions must not meet the fortified inline ones.
#undef _FORTIFY_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::atomic<long> g_fsyncs{0};
std::atomic<long> g_writes{0};
std::atomic<long> g_opens{0};
std::atomic<long> g_reads{0};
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

// A regular file the open and read faults are counted on: every one, or those QV_FAULT_ON names.
bool Watched(int fd)
{
    if (!RegularFile(fd)) {
        return false;
    }
    const char *suffix = std::getenv("QV_FAULT_ON");
    if (suffix == nullptr) {
        return true;
    }
    char link[64];
    char path[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, path, sizeof path - 1);
    if (n < 0) {
        return false;
    }
    const size_t length = std::strlen(suffix);
    return static_cast<size_t>(n) >= length && std::memcmp(path + n - length, suffix, length) == 0;
}

// The descriptor a real open gave, or -1 with EIO when this opening is the one to fail.
int Opened(int fd)
{
    if (fd >= 0 && Watched(fd) && ++g_opens == FailAt("open")) {
        ::close(fd);
        errno = EIO;
        return -1;
    }
    return fd;
}

bool ReadFails(int fd) { return Watched(fd) && ++g_reads == FailAt("read"); }

std::atomic<long> g_swapCalls{0};
std::atomic<bool> g_changed{false};

// Before an opening of `path`: the folder swapped for a link when this is the opening asked for.
void MaybeSwap(const char *path)
{
    const char *folder = std::getenv("QV_SWAP_FOLDER");
    const char *target = std::getenv("QV_SWAP_TO");
    if (folder == nullptr || target == nullptr || path == nullptr || std::strcmp(path, folder) != 0) {
        return;
    }
    const char *at = std::getenv("QV_SWAP_AT");
    if (++g_swapCalls == (at != nullptr ? std::atol(at) : 1)) {
        const std::string away = std::string(folder) + ".swapped-away";
        if (::rename(folder, away.c_str()) != 0 || ::symlink(target, folder) != 0) {
            std::fprintf(stderr, "disk_fault_shim: cannot swap %s\n", folder);
        }
    }
}

// After a read from `fd`: the file changed when it is the one named and nothing changed it yet.
void MaybeChange(int fd)
{
    const char *suffix = std::getenv("QV_CHANGE_FILE");
    const char *how = std::getenv("QV_CHANGE");
    if (suffix == nullptr || how == nullptr || g_changed.load() || !RegularFile(fd)) {
        return;
    }
    char link[64];
    char path[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, path, sizeof path - 1);
    const size_t length = std::strlen(suffix);
    if (n < 0 || static_cast<size_t>(n) < length || std::memcmp(path + n - length, suffix, length) != 0 ||
        g_changed.exchange(true)) {
        return;
    }
    path[n] = '\0';
    if (std::strcmp(how, "truncate") == 0) {
        if (::truncate(path, 0) != 0) {
            std::fprintf(stderr, "disk_fault_shim: cannot truncate %s\n", path);
        }
        return;
    }
    FILE *out = std::fopen(path, "a");
    if (out == nullptr || std::fputs("a line written while it was read\n", out) < 0 || std::fclose(out) != 0) {
        std::fprintf(stderr, "disk_fault_shim: cannot append to %s\n", path);
    }
}

struct Counter {
    ~Counter()
    {
        if (const char *path = std::getenv("QV_FAULT_COUNT")) {
            if (FILE *out = std::fopen(path, "w")) {
                std::fprintf(out, "%ld %ld %ld %ld\n", g_fsyncs.load(), g_writes.load(), g_opens.load(),
                             g_reads.load());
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

// The mode argument is there only when the flags ask to make a file.
#define QV_MODE_OF(flags)                                                                                              \
    mode_t mode = 0;                                                                                                   \
    if (((flags)&O_CREAT) != 0 || ((flags)&O_TMPFILE) == O_TMPFILE) {                                                  \
        va_list args;                                                                                                  \
        va_start(args, flags);                                                                                         \
        mode = static_cast<mode_t>(va_arg(args, int));                                                                 \
        va_end(args);                                                                                                  \
    }

int open(const char *path, int flags, ...)
{
    QV_MODE_OF(flags)
    MaybeSwap(path);
    return Opened(Next<int (*)(const char *, int, ...)>("open")(path, flags, mode));
}

int open64(const char *path, int flags, ...)
{
    QV_MODE_OF(flags)
    MaybeSwap(path);
    return Opened(Next<int (*)(const char *, int, ...)>("open64")(path, flags, mode));
}

int openat(int dirfd, const char *path, int flags, ...)
{
    QV_MODE_OF(flags)
    MaybeSwap(path);
    return Opened(Next<int (*)(int, const char *, int, ...)>("openat")(dirfd, path, flags, mode));
}

int openat64(int dirfd, const char *path, int flags, ...)
{
    QV_MODE_OF(flags)
    MaybeSwap(path);
    return Opened(Next<int (*)(int, const char *, int, ...)>("openat64")(dirfd, path, flags, mode));
}

int __open_2(const char *path, int flags)
{
    MaybeSwap(path);
    return Opened(Next<int (*)(const char *, int)>("__open_2")(path, flags));
}

int __open64_2(const char *path, int flags)
{
    MaybeSwap(path);
    return Opened(Next<int (*)(const char *, int)>("__open64_2")(path, flags));
}

int __openat_2(int dirfd, const char *path, int flags)
{
    MaybeSwap(path);
    return Opened(Next<int (*)(int, const char *, int)>("__openat_2")(dirfd, path, flags));
}

int __openat64_2(int dirfd, const char *path, int flags)
{
    MaybeSwap(path);
    return Opened(Next<int (*)(int, const char *, int)>("__openat64_2")(dirfd, path, flags));
}

ssize_t read(int fd, void *buffer, size_t count)
{
    if (ReadFails(fd)) {
        errno = EIO;
        return -1;
    }
    const ssize_t n = Next<ssize_t (*)(int, void *, size_t)>("read")(fd, buffer, count);
    const int error = errno;
    MaybeChange(fd);
    errno = error;
    return n;
}

ssize_t __read_chk(int fd, void *buffer, size_t count, size_t room)
{
    if (ReadFails(fd)) {
        errno = EIO;
        return -1;
    }
    const ssize_t n = Next<ssize_t (*)(int, void *, size_t, size_t)>("__read_chk")(fd, buffer, count, room);
    const int error = errno;
    MaybeChange(fd);
    errno = error;
    return n;
}

ssize_t pread(int fd, void *buffer, size_t count, off_t offset)
{
    if (ReadFails(fd)) {
        errno = EIO;
        return -1;
    }
    return Next<ssize_t (*)(int, void *, size_t, off_t)>("pread")(fd, buffer, count, offset);
}

ssize_t pread64(int fd, void *buffer, size_t count, off_t offset)
{
    if (ReadFails(fd)) {
        errno = EIO;
        return -1;
    }
    return Next<ssize_t (*)(int, void *, size_t, off_t)>("pread64")(fd, buffer, count, offset);
}

ssize_t __pread64_chk(int fd, void *buffer, size_t count, off_t offset, size_t room)
{
    if (ReadFails(fd)) {
        errno = EIO;
        return -1;
    }
    return Next<ssize_t (*)(int, void *, size_t, off_t, size_t)>("__pread64_chk")(fd, buffer, count, offset, room);
}

DIR *opendir(const char *path)
{
    MaybeSwap(path);
    return Next<DIR *(*)(const char *)>("opendir")(path);
}
}
