// Opens many connections to the local server and holds them: run as another user, it shows how many
// of them the server admits. Each connection sends its request without a token as soon as it is made
// (its head must arrive within the server's head deadline, however slowly the machine runs the rest);
// prints "admitted N refused M" once every connection has its answer (403: admitted, 503: refused at the
// door), then holds them until killed.
//
//   connection_hog <port> <connections>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    const int count = std::atoi(argv[2]);

    const char request[] = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<int> held;
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0)
            return 3;
        [[maybe_unused]] const ssize_t sent = ::send(fd, request, sizeof(request) - 1, MSG_NOSIGNAL);
        held.push_back(fd);
    }
    int admitted = 0;
    int refused = 0;
    for (const int fd : held) {
        char status[13] = {};
        size_t got = 0;
        while (got < 12) {
            const ssize_t n = ::recv(fd, status + got, 12 - got, 0);
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        if (std::strncmp(status, "HTTP/1.1 403", 12) == 0)
            ++admitted;
        else if (std::strncmp(status, "HTTP/1.1 503", 12) == 0)
            ++refused;
    }
    std::printf("admitted %d refused %d\n", admitted, refused);
    std::fflush(stdout);
    for (;;)
        ::pause();
}
