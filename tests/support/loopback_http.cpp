#include "tests/support/loopback_http.h"

#include "tests/support/subprocess.h"

namespace testsupport {

// The library compresses every text answer with brotli at its highest quality when the browser accepts
// it, which cost a browser test a fifth of its processor time; the tests read what the pages say, not how
// it travels, so the request's Accept-Encoding is dropped before the answer is chosen.
void LoopbackHttpServer::ServeUncompressed()
{
    server_->set_pre_routing_handler([](const httplib::Request &request, httplib::Response &) {
        const_cast<httplib::Request &>(request).headers.erase("Accept-Encoding");
        return httplib::Server::HandlerResponse::Unhandled;
    });
}

bool LoopbackHttpServer::Start(int port, const std::string &address)
{
    if (!server_->is_valid()) // a TLS server whose certificate or key did not load
        return false;
    address_ = address;
    if (port == 0) {
        port_ = server_->bind_to_any_port(address);
    } else {
        // The port another program held a moment ago may still have its connections waiting to close.
        server_->set_socket_options([](socket_t sock) {
            int yes = 1;
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
        });
        port_ = server_->bind_to_port(address, port) ? port : 0;
    }
    if (port_ <= 0)
        return false;
    // A slow client under load is still a client: the server waits for it as long as the test would.
    server_->set_read_timeout(kPatience);
    server_->set_write_timeout(kPatience);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    return WaitUntil([this] { return server_->is_running(); });
}

void LoopbackHttpServer::Stop()
{
    if (thread_.joinable()) {
        server_->stop();
        thread_.join();
    }
    port_ = 0;
}

} // namespace testsupport
