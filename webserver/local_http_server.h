#pragma once

#include "webserver/http_exchange.h"

#include <functional>
#include <memory>
#include <thread>

namespace httplib {
class Server;
}

// The local HTTP server: one binding on the loopback address and a pool of connection threads, each
// of which runs OnCommandGet for the GET, HEAD and POST requests of its connection. Other methods get
// the library's own answer. Activate, Deactivate and the setters belong to one thread (the UI thread);
// OnCommandGet runs on the connection threads, several at once.
class TLocalHttpServer {
public:
    using TCommandGetEvent = std::function<void(const THttpRequestInfo &ARequestInfo, THttpResponseInfo &AResponseInfo)>;

    // The only address the server binds to.
    static constexpr const char *kAddress = "127.0.0.1";
    static constexpr int kDefaultPort = 8080;
    // Header lines beyond this many bytes in all are answered 431 without reaching the handler.
    static constexpr size_t kMaxHeaderBytes = 32 * 1024;
    // Request bodies (the handler reads none) beyond this are answered 413.
    static constexpr size_t kMaxBodyBytes = 64 * 1024;

    TLocalHttpServer();
    ~TLocalHttpServer();
    TLocalHttpServer(const TLocalHttpServer &) = delete;
    TLocalHttpServer &operator=(const TLocalHttpServer &) = delete;

    // The port of the binding; 0 takes any free port (read it back with Port() once active).
    // Takes effect at the next Activate.
    void SetPort(int port) { m_port = port; }
    // Set before Activate; read by the connection threads while active.
    TCommandGetEvent OnCommandGet;

    // Starts listening. False when the port cannot be bound or no handler is set. Activating an
    // active server does nothing.
    bool Activate();
    // Stops listening and waits for the running requests to end. Idle kept-alive connections are
    // closed within a second.
    void Deactivate();
    bool Active() const { return m_server != nullptr; }
    // The bound port while active, else the port set.
    int Port() const { return m_boundPort ? m_boundPort : m_port; }

private:
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_acceptThread;
    int m_port = kDefaultPort;
    int m_boundPort = 0;
};
