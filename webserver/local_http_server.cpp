#include "webserver/local_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace {

// One connection thread per core: the handler's work (reading and deciphering the archive) is what
// takes the time, and a thread never waits on a slow client. Few connections keep to half of them (see
// HttpLoopGroup).
size_t ConnectionThreads() { return std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 16); }

// A listening socket on kAddress:`port` (0: any free port); none when it cannot be bound.
UniqueFd Listen(int port)
{
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd)
        return fd;
    // Only SO_REUSEADDR: SO_REUSEPORT would let another program of the same user bind the port beside us
    // and take a share of the requests, tokens included.
    int yes = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, LocalHttpServer::kAddress, &address.sin_addr);
    if (::bind(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
        ::listen(fd.get(), SOMAXCONN) != 0)
        fd.reset();
    return fd;
}

int BoundPort(int fd)
{
    sockaddr_in address{};
    socklen_t size = sizeof(address);
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) != 0)
        return 0;
    return ntohs(address.sin_port);
}

} // namespace

LocalHttpServer::LocalHttpServer() = default;

LocalHttpServer::~LocalHttpServer() { Deactivate(); }

bool LocalHttpServer::Activate()
{
    if (Active())
        return true;
    if (!OnCommandGet)
        return false;

    listenFd_ = Listen(port_);
    if (!listenFd_)
        return false;
    wakeFd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    boundPort_ = BoundPort(listenFd_.get());
    bool started = wakeFd_ && boundPort_ > 0;
    group_ = std::make_unique<HttpLoopGroup>();
    for (size_t i = 0; started && i < ConnectionThreads(); ++i) {
        // Each thread gets its own copy, so none reads the member the owner may reassign.
        loops_.push_back(
            std::make_unique<HttpEventLoop>(listenFd_.get(), wakeFd_.get(), OnCommandGet, quota_, limits_, *group_));
        group_->Loops.push_back(loops_.back().get());
    }
    // All are known to each other before the first one accepts.
    for (size_t i = 0; started && i < loops_.size(); ++i)
        started = loops_[i]->Start();
    if (!started) {
        Deactivate();
        return false;
    }
    return true;
}

void LocalHttpServer::Deactivate()
{
    if (wakeFd_) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wakeFd_.get(), &one, sizeof(one));
    }
    for (auto &loop : loops_)
        loop->Join();
    loops_.clear(); // closes the connections
    group_.reset();
    listenFd_.reset();
    wakeFd_.reset();
    boundPort_ = 0;
}
