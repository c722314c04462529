// Tries, as whatever account runs it, the ways into a running browser that a local user has: taking
// the descriptors of its processes, and asking every listening TCP port on the loopback addresses for
// the DevTools target list, looking for the browser's page target. Prints each way that worked; exit
// status 0 when none did, 1 when one did.
//
//   devtools_probe <target id> <pid>...
#include "platform/unique_fd.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Ports in the listening state, read from one of /proc/net/tcp and /proc/net/tcp6.
std::set<int> ListeningPorts(const char *table)
{
    std::set<int> ports;
    std::ifstream in(table);
    std::string line;
    std::getline(in, line); // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const size_t colon = local.rfind(':');
        if (state == "0A" && colon != std::string::npos)
            ports.insert(static_cast<int>(std::strtol(local.c_str() + colon + 1, nullptr, 16)));
    }
    return ports;
}

// The answer to GET /json/list on the port, as far as it came within a few seconds.
std::string AskEndpoint(int family, int port)
{
    const UniqueFd socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const int fd = socket.get();
    if (!socket)
        return {};
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (family == AF_INET) {
        auto *a = reinterpret_cast<sockaddr_in *>(&addr);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(port));
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&addr);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        a->sin6_addr = in6addr_loopback;
        len = sizeof *a;
    }
    std::string answer;
    pollfd p{fd, POLLOUT, 0};
    if ((::connect(fd, reinterpret_cast<sockaddr *>(&addr), len) == 0 || errno == EINPROGRESS) &&
        ::poll(&p, 1, 5000) == 1) {
        int err = 0;
        socklen_t errLen = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen);
        const std::string request = "GET /json/list HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (err == 0 &&
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            p.events = POLLIN;
            while (::poll(&p, 1, 5000) == 1) {
                char buf[4096];
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                answer.append(buf, static_cast<size_t>(n));
            }
        }
    }
    return answer;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    const std::string target = argv[1];
    int reached = 0;
    for (int i = 2; i < argc; ++i) {
        const pid_t pid = static_cast<pid_t>(std::atoi(argv[i]));
        const UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        if (!pidfd)
            continue; // ended meanwhile
        for (int fd = 3; fd <= 4; ++fd) {
            const UniqueFd taken(static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd.get(), fd, 0)));
            if (taken) {
                std::printf("took descriptor %d of process %d\n", fd, pid);
                ++reached;
            }
        }
    }
    const struct {
        const char *table;
        int family;
    } tables[] = {{"/proc/net/tcp", AF_INET}, {"/proc/net/tcp6", AF_INET6}};
    for (const auto &t : tables) {
        for (int port : ListeningPorts(t.table)) {
            const std::string answer = AskEndpoint(t.family, port);
            std::printf("port %d (%s): %zu bytes\n", port, t.family == AF_INET ? "IPv4" : "IPv6", answer.size());
            if (answer.find("\"" + target + "\"") != std::string::npos) {
                std::printf("port %d lists the browser's page target\n", port);
                ++reached;
            }
        }
    }
    return reached ? 1 : 0;
}
