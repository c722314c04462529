// Runs a command in a network namespace of its own whose only interface, loopback, is up: each test gets
// its own 127.0.0.1, so test programs whose programs bind the local server's fixed port run side by side.
//
//   own_loopback <program> [<argument>...]
//
// As root it makes only the network namespace, and the command runs as root as before. As another user it
// first makes a user namespace that maps that user onto itself (not onto root, as `unshare -r` would): the
// command keeps its own uid and gid, so the checks of same-user peers and private files see what they see
// outside, and it runs without any capability (execve drops them for a uid other than 0). Other accounts'
// uids show as the overflow uid (nobody) in there; the tests that need another account need root anyway.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int Fail(const std::string &what)
{
    std::fprintf(stderr, "own_loopback: %s: %s\n", what.c_str(), std::strerror(errno));
    return 125;
}

bool WriteProcFile(const char *path, const std::string &text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return ok;
}

bool LoopbackUp()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (ok) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        ok = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: own_loopback <program> [<argument>...]\n");
        return 2;
    }
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (uid == 0) {
        if (::unshare(CLONE_NEWNET) != 0)
            return Fail("cannot make a network namespace");
    } else {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
            return Fail("cannot make a user and network namespace as uid " + std::to_string(uid) +
                        " (run as root, or allow unprivileged user namespaces: sysctl "
                        "kernel.unprivileged_userns_clone=1)");
        // A process may map its own uid and, once it has given up setgroups, its own gid.
        if (!WriteProcFile("/proc/self/setgroups", "deny"))
            return Fail("cannot write /proc/self/setgroups");
        if (!WriteProcFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n"))
            return Fail("cannot write /proc/self/uid_map");
        if (!WriteProcFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n"))
            return Fail("cannot write /proc/self/gid_map");
    }
    if (!LoopbackUp())
        return Fail("cannot bring loopback up");
    ::execvp(argv[1], argv + 1);
    return Fail(std::string("cannot run ") + argv[1]);
}
