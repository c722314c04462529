#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

namespace testsupport {

// A web server for test pages on 127.0.0.1 (or another loopback address) with a port of its own, plain or
// over TLS. Add routes through
// server() before Start(); Stop() (or the destructor) ends it. Test thread only.
class LoopbackHttpServer
{
public:
    LoopbackHttpServer() : server_(std::make_unique<httplib::Server>()) { ServeUncompressed(); }
    // Over TLS with the certificate and key of these PEM files (see loopback_certificate.h).
    LoopbackHttpServer(const std::string &certPem, const std::string &keyPem)
        : server_(std::make_unique<httplib::SSLServer>(certPem.c_str(), keyPem.c_str())), tls_(true)
    {
        ServeUncompressed();
    }
    LoopbackHttpServer(const LoopbackHttpServer &) = delete;
    LoopbackHttpServer &operator=(const LoopbackHttpServer &) = delete;
    ~LoopbackHttpServer() { Stop(); }

    httplib::Server &server() { return *server_; }
    // On a port the system chooses, or on `port`; of `address` (an IPv6 one without brackets).
    bool Start(int port = 0, const std::string &address = "127.0.0.1");
    void Stop();

    int port() const { return port_; }
    std::string url(const std::string &path = "/") const
    {
        const std::string host = address_.find(':') != std::string::npos ? "[" + address_ + "]" : address_;
        return (tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_) + path;
    }

private:
    void ServeUncompressed();

    std::unique_ptr<httplib::Server> server_;
    bool tls_ = false;
    std::string address_ = "127.0.0.1";
    std::thread thread_;
    int port_ = 0;
};

} // namespace testsupport
