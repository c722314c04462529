#pragma once

#include <httplib.h>

#include <string>
#include <thread>

namespace testsupport {

// A web server for test pages on 127.0.0.1 with a port of its own. Add routes through server()
// before Start(); Stop() (or the destructor) ends it. Test thread only.
class LoopbackHttpServer
{
public:
    LoopbackHttpServer() = default;
    LoopbackHttpServer(const LoopbackHttpServer &) = delete;
    LoopbackHttpServer &operator=(const LoopbackHttpServer &) = delete;
    ~LoopbackHttpServer() { Stop(); }

    httplib::Server &server() { return server_; }
    // On a port the system chooses, or on `port`.
    bool Start(int port = 0);
    void Stop();

    int port() const { return port_; }
    std::string url(const std::string &path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
};

} // namespace testsupport
