// libFuzzer target: arbitrary bytes as what a WebSocket server sends after a valid upgrade answer, read by
// the DevTools client's frame reader over a real loopback connection until it reports the end. The peer
// reads everything the client sends (pongs, close frames) while it writes, so no input can stall either
// side; the client's message cap is small so that short inputs reach it.
#include "cdp/ws_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {

std::string AcceptFor(const std::string &key)
{
    const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    out.resize(static_cast<size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), digest, static_cast<int>(size))));
    return out;
}

// A loopback server that answers one upgrade at a time with the current input behind it.
class FramePeer
{
public:
    FramePeer()
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 4) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &length) != 0)
            std::abort();
        port_ = ntohs(addr.sin_port);
        std::thread([this] { Serve(); }).detach();
    }

    uint16_t port() const { return port_; }

    void SetInput(std::string input)
    {
        std::lock_guard lock(mutex_);
        input_ = std::move(input);
    }

private:
    void Serve()
    {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            Answer(fd);
            ::close(fd);
        }
    }

    void Answer(int fd)
    {
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0)
                return;
            request.append(buf, static_cast<size_t>(n));
        }
        const std::string name = "Sec-WebSocket-Key: ";
        const size_t at = request.find(name);
        if (at == std::string::npos)
            return;
        const size_t end = request.find("\r\n", at);
        const std::string key = request.substr(at + name.size(), end - at - name.size());
        std::string out = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Accept: " +
            AcceptFor(key) + "\r\n\r\n";
        {
            std::lock_guard lock(mutex_);
            out += input_;
        }
        // Write everything, then half-close, reading what the client sends until it closes.
        size_t sent = 0;
        bool halfClosed = false;
        for (;;) {
            if (sent == out.size() && !halfClosed) {
                ::shutdown(fd, SHUT_WR);
                halfClosed = true;
            }
            pollfd p{fd, static_cast<short>(POLLIN | (halfClosed ? 0 : POLLOUT)), 0};
            if (::poll(&p, 1, -1) < 0)
                return;
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = ::read(fd, buf, sizeof buf);
                if (n <= 0)
                    return;
            }
            if (!halfClosed && (p.revents & POLLOUT)) {
                const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0 && errno != EAGAIN)
                    return;
                if (n > 0)
                    sent += static_cast<size_t>(n);
            }
        }
    }

    int listener_ = -1;
    uint16_t port_ = 0;
    std::mutex mutex_;
    std::string input_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static FramePeer *const peer = new FramePeer; // serves for the life of the process
    peer->SetInput(std::string(reinterpret_cast<const char *>(data), size));
    ChannelOptions options;
    options.maxMessageBytes = 4096;
    options.maxEventBytes = 1024;
    WsClient::Failure failure = WsClient::Failure::None;
    std::string error;
    const auto client =
        WsClient::Connect("127.0.0.1", peer->port(), "/devtools/browser/fuzz", false, options, &failure, &error);
    if (!client)
        std::abort(); // the upgrade itself is not fuzzed: it must succeed
    std::string message;
    size_t messages = 0;
    for (;;) {
        const WsClient::Recv got = client->Receive(&message);
        if (got != WsClient::Recv::Message && got != WsClient::Recv::Dropped)
            break;
        // What arrives whole is within its limit: any message, and a message that is no reply.
        const bool reply = message.compare(0, 6, "{\"id\":") == 0;
        if (got == WsClient::Recv::Message &&
            (message.size() > options.maxMessageBytes || (!reply && message.size() > options.maxEventBytes)))
            std::abort();
        if (++messages > size)
            std::abort();
    }
    client->Close();
    return 0;
}
