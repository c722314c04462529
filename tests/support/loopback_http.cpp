#include "tests/support/loopback_http.h"

#include "tests/support/subprocess.h"

namespace testsupport {

bool LoopbackHttpServer::Start()
{
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0)
        return false;
    // A slow client under load is still a client: the server waits for it as long as the test would.
    server_.set_read_timeout(kPatience);
    server_.set_write_timeout(kPatience);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    return WaitUntil([this] { return server_.is_running(); });
}

void LoopbackHttpServer::Stop()
{
    if (thread_.joinable()) {
        server_.stop();
        thread_.join();
    }
    port_ = 0;
}

} // namespace testsupport
