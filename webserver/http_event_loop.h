#pragma once

#include "platform/unique_fd.h"
#include "webserver/http_exchange.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

// How many connections the server keeps at once. Other local users get a share each, and all of them
// together leave kOwnUserReserve places free, so that however many other accounts connect, they cannot
// crowd out the program's own browser, which runs as the program's user.
struct ConnectionQuota {
    static constexpr int kMaxConnections = 1000;
    static constexpr int kMaxPerOtherUser = 64;
    static constexpr int kOwnUserReserve = 64;

    // Takes a place for a connection of `user` (empty: unknown, counted as another user); false when
    // none is left.
    bool Take(std::optional<uid_t> user);
    void Give(std::optional<uid_t> user);

private:
    bool IsOwn(std::optional<uid_t> user) const;

    std::mutex mutex_;
    int total_ = 0;
    int othersTotal_ = 0;
    std::map<std::optional<uid_t>, int> others_;
};

// The limits that keep a slow or oversized client from holding anything for long.
struct HttpLimits {
    int HeadMillis = 10000;      // from the first byte of a request to the end of its head
    int IdleMillis = 1000;       // a kept-alive connection waiting for its next request
    int FirstMillis = 10000;     // a new connection waiting for its first byte
    int SendStallMillis = 10000; // an answer that makes no progress
};

class HttpEventLoop;

// The connection threads of one server and the lock under which a new connection is placed. The kernel
// hands a shared listening socket's connections to the same few waiting threads, so left to it most
// threads idle while requests queue behind each other on the rest; whichever thread accepts a
// connection places it on the thread that holds the fewest, but the second half of the threads takes
// none until each of the first half holds kSecondHalfAfter. A few busy connections spread over every
// core would compete for processors with their own clients, on the same machine, and a thread that
// waits for one holds up every connection placed on it; many connections, a burst of large answers
// among them, still spread evenly over every thread.
struct HttpLoopGroup {
    static constexpr int kSecondHalfAfter = 16;

    std::mutex PlaceMutex;
    std::vector<HttpEventLoop *> Loops; // filled before any loop starts, unchanged until all are joined
};

// One connection thread: accepts from the shared listening socket, reads request heads without
// blocking, runs the handler and sends the answer, for the connections placed on it. The owner
// starts it, then stops it with Stop() (any thread) and joins; the handler runs on this thread only.
class HttpEventLoop
{
public:
    using Handler = std::function<void(const HttpRequestInfo &, HttpResponseInfo &)>;

    HttpEventLoop(int listenFd, int wakeFd, Handler handler, ConnectionQuota &quota, HttpLimits limits,
                  HttpLoopGroup &group);
    ~HttpEventLoop();
    HttpEventLoop(const HttpEventLoop &) = delete;
    HttpEventLoop &operator=(const HttpEventLoop &) = delete;

    // False when the loop's epoll set cannot be made.
    bool Start();
    // Ends the loop after the request in progress; the owner writes to the wake descriptor first.
    void Join();

private:
    struct Connection;

    void Run();
    void AcceptSome();
    // With no descriptor left, the listening socket would stay readable and wake the loop without end:
    // the loop stops watching it until it frees a descriptor of its own or its next sweep.
    void PauseAccepting();
    void ResumeAccepting();
    // The loop of the group that the next connection goes to (see HttpLoopGroup), counted as holding one
    // more.
    HttpEventLoop &PlaceConnection();
    // Takes over a connection accepted by another loop of the group (any thread).
    void HandOver(UniqueFd fd, std::optional<uid_t> user);
    // Watches the connections handed over since last time (this loop's thread).
    void AdoptHandedOver();
    void Adopt(UniqueFd fd, std::optional<uid_t> user);
    void OnReadable(Connection &connection);
    void OnWritable(Connection &connection);
    // Answers every complete request buffered on the connection, as far as sending goes without waiting.
    void Serve(Connection &connection);
    bool SendSome(Connection &connection);
    void Drain(Connection &connection);
    void Watch(Connection &connection, uint32_t events);
    void Close(Connection &connection);
    // Closes a connection placed on this loop and gives back its places.
    void Forget(UniqueFd fd, std::optional<uid_t> user);
    void CloseExpired();
    // The loop's clock for deadlines: real time less the time spent in the handler, so that a client is
    // cut for its own slowness, never for waiting on the other requests of this thread.
    std::chrono::steady_clock::time_point LoopNow() const;

    int listenFd_; // the server's
    int wakeFd_;   // the server's
    UniqueFd epollFd_;
    UniqueFd handOverFd_; // readable while connections wait in handedOver_
    bool acceptPaused_ = false;
    Handler handler_;
    ConnectionQuota &quota_;
    HttpLimits limits_;
    HttpLoopGroup &group_;
    int load_ = 0; // connections held or handed over to this loop; under group_.PlaceMutex
    std::mutex handOverMutex_;
    std::vector<std::pair<UniqueFd, std::optional<uid_t>>> handedOver_; // under handOverMutex_
    std::map<int, std::unique_ptr<Connection>> connections_;
    std::chrono::steady_clock::duration handlerTime_{};
    std::vector<char> readBuffer_; // what one read takes from a connection
    std::thread thread_;
};
