// demo-site: serves a folder on 127.0.0.1 for the main job's demo script, until it is stopped.
// `demo-site --help` says how. Exit status 1 when it cannot serve, 2 for a wrong command line.
#include "beside/standard_descriptors.h"
#include "platform/unique_fd.h"
#include "tools/tool_cli.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace {

constexpr char kHelp[] = R"(Usage: demo-site FOLDER PORT
Serves the files under FOLDER on http://127.0.0.1:PORT/ until it is stopped (SIGTERM or Ctrl-C).
PORT is a whole number from 1 to 65535.

Options:
  -h, --help     show this help and exit
  -V, --version  show the version and exit

Exit status: 1 it cannot serve (no such folder, the port is taken); 2 the command line was wrong.
)";

// Why the port cannot be had: the library tells only that it failed, so a socket of the same kind asks.
std::string BindFailure(int port)
{
    const UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock) {
        return Reason(errno);
    }
    int yes = 1;
    ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bound = ::bind(sock.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    const int error = errno;
    return bound ? std::string("the port was taken meanwhile") : Reason(error);
}

} // namespace

int main(int argc, char **argv)
{
    // Before anything is opened: a closed standard stream must not become the first file's number.
    if (!OpenStandardDescriptors())
        return 1;
    if (const int status = TakeHelpAndVersion(argc, argv, "demo-site", kHelp); status >= 0)
        return status;
    if (argc - optind != 2)
        return UsageFailure("demo-site", "give FOLDER and PORT (" + std::to_string(argc - optind) + " operands given)");
    const char *folder = argv[optind];
    const auto port = ParseNumber(argv[optind + 1], 1, 65535);
    if (!port)
        return UsageFailure("demo-site",
                            std::string("the port must be a whole number from 1 to 65535, not '") + argv[optind + 1] +
                                "'");
    struct stat st {};
    httplib::Server server;
    if (::stat(folder, &st) != 0 || !S_ISDIR(st.st_mode) || !server.set_mount_point("/", folder)) {
        std::fprintf(stderr, "demo-site: no such folder: %s\n", folder);
        return 1;
    }
    // SO_REUSEADDR alone: the library's SO_REUSEPORT would let a second server share a port that is
    // taken, and the two would split its connections between them.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    if (!server.bind_to_port("127.0.0.1", static_cast<int>(*port))) {
        std::fprintf(stderr, "demo-site: cannot listen on 127.0.0.1:%lld: %s\n", *port,
                     BindFailure(static_cast<int>(*port)).c_str());
        return 1;
    }
    return server.listen_after_bind() ? 0 : 1;
}
