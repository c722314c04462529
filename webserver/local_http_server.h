#pragma once

#include "webserver/http_event_loop.h"
#include "webserver/http_exchange.h"

#include <functional>
#include <memory>
#include <vector>

// The local HTTP server: one binding on the loopback address and a few connection threads, each of
// which serves many connections without blocking on any of them and runs OnCommandGet for their GET,
// HEAD and POST requests. Other methods, requests with a body, and heads that are too large or too slow
// are refused before the handler. Activate, Deactivate and the setters belong to one thread (the UI
// thread); OnCommandGet runs on the connection threads, several at once.
class LocalHttpServer
{
public:
    using CommandGetEvent = std::function<void(const HttpRequestInfo &ARequestInfo, HttpResponseInfo &AResponseInfo)>;

    // The only address the server binds to.
    static constexpr const char *kAddress = "127.0.0.1";
    static constexpr int kDefaultPort = 8080;

    LocalHttpServer();
    ~LocalHttpServer();
    LocalHttpServer(const LocalHttpServer &) = delete;
    LocalHttpServer &operator=(const LocalHttpServer &) = delete;

    // The port of the binding; 0 takes any free port (read it back with Port() once active).
    // Takes effect at the next Activate.
    void SetPort(int port) { port_ = port; }
    // Set before Activate; read by the connection threads while active.
    CommandGetEvent OnCommandGet;

    // Starts listening. False when the port cannot be bound or no handler is set. Activating an
    // active server does nothing.
    bool Activate();
    // Stops listening, waits for the requests in the handler to end and closes every connection.
    void Deactivate();
    bool Active() const { return static_cast<bool>(listenFd_); }
    // The bound port while active, else the port set.
    int Port() const { return boundPort_ ? boundPort_ : port_; }
    // How many connection threads serve the connections while active.
    size_t ConnectionThreadCount() const { return loops_.size(); }

    // Deadlines of the connections; tests shorten them. Takes effect at the next Activate.
    void SetLimits(const HttpLimits &limits) { limits_ = limits; }

private:
    UniqueFd listenFd_;
    UniqueFd wakeFd_;
    ConnectionQuota quota_;
    HttpLimits limits_;
    std::unique_ptr<HttpLoopGroup> group_;
    std::vector<std::unique_ptr<HttpEventLoop>> loops_;
    int port_ = kDefaultPort;
    int boundPort_ = 0;
};
