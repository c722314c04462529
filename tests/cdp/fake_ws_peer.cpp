/*
 * Serves a scripted WebSocket endpoint with POSIX sockets, OpenSSL and hand-written framing. Start
 * prepares the listening socket and launches Serve, which reads the upgrade request, answers it
 * and hands the connection to the script. ReadFrame and the request loop both draw on ReadBytes,
 * whose buffer pending_ carries surplus bytes from one read to the next. Every poll here also
 * watches endFd_, so the destructor's one write ends such a wait, and it has to come before the
 * join.
 */
#include "tests/cdp/fake_ws_peer.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>

namespace {

std::string Base64(const unsigned char *data, size_t size)
{
    // Four characters per started group of three bytes, plus the NUL that EVP_EncodeBlock writes:
    // a 20-byte SHA-1 digest needs 4 * 7 + 1 = 29, and the returned count of 28 then cuts the NUL
    // off.
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    out.resize(static_cast<size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), data, static_cast<int>(size))));
    return out;
}

// Matches without regard to case by lowering the name found, so `lowerName` must already be lower
// case. The search starts behind the first line break, which skips the request line; the first
// match wins, and an absent header gives an empty string.
std::string HeaderValue(const std::string &head, const std::string &lowerName)
{
    size_t pos = 0;
    while ((pos = head.find("\r\n", pos)) != std::string::npos) {
        pos += 2;
        const size_t colon = head.find(':', pos);
        const size_t end = head.find("\r\n", pos);
        if (colon == std::string::npos || (end != std::string::npos && colon > end))
            continue;
        std::string name = head.substr(pos, colon - pos);
        for (auto &c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name == lowerName) {
            std::string value = head.substr(colon + 1, end - colon - 1);
            while (!value.empty() && value.front() == ' ')
                value.erase(0, 1);
            return value;
        }
    }
    return {};
}

} // namespace

// Loops because one send may take only part of the bytes. A failure ends it silently, so the
// script is not told that the client has gone.
void FakeWsPeer::Conn::SendRaw(std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ssl_ ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                               : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

// Opcode, `fin` and `masked` go out unchecked, so a script can send sequences the protocol
// forbids, such as a masked server frame.
void FakeWsPeer::Conn::SendFrame(uint8_t opcode, std::string_view payload, bool fin, bool masked)
{
    std::string f;
    f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
    const uint8_t maskBit = masked ? 0x80 : 0;
    if (payload.size() < 126) {
        f.push_back(static_cast<char>(maskBit | payload.size()));
    } else if (payload.size() < 65536) {
        // Lengths from 126 to 65535 follow the marker 126 in two bytes, high byte first: 300
        // becomes 0x01 0x2C.
        f.push_back(static_cast<char>(maskBit | 126));
        f.push_back(static_cast<char>(payload.size() >> 8));
        f.push_back(static_cast<char>(payload.size() & 0xFF));
    } else {
        f.push_back(static_cast<char>(maskBit | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            f.push_back(static_cast<char>((uint64_t{payload.size()} >> shift) & 0xFF));
    }
    const char key[4] = {0x12, 0x34, 0x56, 0x78};
    if (masked)
        f.append(key, 4);
    const size_t start = f.size();
    f.append(payload);
    // The key index counts from the first payload byte, not from the start of the frame.
    if (masked)
        for (size_t i = start; i < f.size(); ++i)
            f[i] = static_cast<char>(f[i] ^ key[(i - start) % 4]);
    SendRaw(f);
}

// One deadline covers all the rounds needed to gather `size` bytes. On failure nothing is taken
// out, and what had arrived stays in pending_.
bool FakeWsPeer::Conn::ReadBytes(char *buf, size_t size, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pending_.size() < size) {
        // Bytes OpenSSL has already decrypted no longer make the socket readable, so polling for
        // them could wait in vain.
        if (!ssl_ || SSL_pending(ssl_) == 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p[2] = {{fd_, POLLIN, 0}, {endFd_, POLLIN, 0}};
            if (left.count() <= 0 || ::poll(p, 2, static_cast<int>(left.count())) <= 0)
                return false;
            // The end takes precedence over data that is ready too; the flag distinguishes this
            // false from a timeout.
            if (p[1].revents != 0) {
                releasedByEnd_ = true;
                return false;
            }
        }
        char chunk[65536];
        const ssize_t n = ssl_ ? SSL_read(ssl_, chunk, sizeof chunk) : ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        pending_.append(chunk, static_cast<size_t>(n));
    }
    std::memcpy(buf, pending_.data(), size);
    pending_.erase(0, size);
    return true;
}

// Header, extended length, key and payload are separate reads with `timeout` each, so a slow frame
// can take up to four times that long.
bool FakeWsPeer::Conn::ReadFrame(Frame *frame, std::chrono::milliseconds timeout)
{
    unsigned char h[2];
    if (!ReadBytes(reinterpret_cast<char *>(h), 2, timeout))
        return false;
    frame->fin = (h[0] & 0x80) != 0;
    frame->opcode = h[0] & 0x0F;
    frame->masked = (h[1] & 0x80) != 0;
    uint64_t len = h[1] & 0x7F;
    if (len >= 126) {
        unsigned char ext[8];
        const size_t n = len == 126 ? 2 : 8;
        if (!ReadBytes(reinterpret_cast<char *>(ext), n, timeout))
            return false;
        len = 0;
        for (size_t i = 0; i < n; ++i)
            len = (len << 8) | ext[i];
    }
    char key[4] = {};
    if (frame->masked && !ReadBytes(key, 4, timeout))
        return false;
    frame->payload.assign(static_cast<size_t>(len), '\0');
    if (len && !ReadBytes(frame->payload.data(), static_cast<size_t>(len), timeout))
        return false;
    if (frame->masked)
        for (size_t i = 0; i < frame->payload.size(); ++i)
            frame->payload[i] = static_cast<char>(frame->payload[i] ^ key[i % 4]);
    return true;
}

// Can be called repeatedly: the script may close early and Serve still closes afterwards. SSL_free
// leaves the descriptor open, so it is closed separately.
void FakeWsPeer::Conn::CloseSocket()
{
    if (ssl_) {
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    if (fd_ >= 0) {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        fd_ = -1;
    }
}

bool FakeWsPeer::Conn::Ended(std::chrono::milliseconds timeout)
{
    pollfd p{endFd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) > 0)
        releasedByEnd_ = true;
    return releasedByEnd_;
}

// `ready` runs on the serving thread, so a flag it reads must be safe to share. Ended doubles as
// the 1 ms pause between checks.
bool FakeWsPeer::Conn::Await(const std::function<bool()> &ready)
{
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kPatience;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= deadline || Ended(std::chrono::milliseconds(1)))
            return false;
    }
    return true;
}

FakeWsPeer::~FakeWsPeer()
{
    if (endFd_ >= 0) {
        // Releases the script's waits; the eventfd stays readable from here on.
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(endFd_, &one, sizeof one);
    }
    // The serving thread uses endFd_ and ctx_, so both are released only after it has finished.
    Join();
    if (endFd_ >= 0)
        ::close(endFd_);
    if (ctx_)
        SSL_CTX_free(ctx_);
}

bool FakeWsPeer::Start(Script script, Answer answer, const std::string &certPem, const std::string &keyPem)
{
    if (!certPem.empty()) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        if (!ctx_ || SSL_CTX_use_certificate_file(ctx_, certPem.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, keyPem.c_str(), SSL_FILETYPE_PEM) != 1)
            return false;
        tls_ = true;
    }
    endFd_ = ::eventfd(0, EFD_CLOEXEC);
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, which lets the kernel pick a free one; getsockname then reads it back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (endFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 4) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        return false;
    port_ = ntohs(addr.sin_port);
    // The thread starts last, once port_, tls_ and the descriptors are set. Clients can connect as
    // soon as Start returns, since the socket is already listening.
    thread_ = std::thread([this, script = std::move(script), answer] { Serve(script, answer); });
    return true;
}

void FakeWsPeer::Join()
{
    if (thread_.joinable())
        thread_.join();
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        listenFd_ = -1;
    }
}

void FakeWsPeer::Serve(Script script, Answer answer)
{
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {endFd_, POLLIN, 0}};
    if (::poll(p, 2, testsupport::kPatienceMs) <= 0 || p[1].revents != 0)
        return;
    Conn conn;
    conn.endFd_ = endFd_;
    conn.fd_ = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn.fd_ < 0)
        return;
    if (tls_) {
        conn.ssl_ = SSL_new(ctx_);
        SSL_set_fd(conn.ssl_, conn.fd_);
        if (SSL_accept(conn.ssl_) != 1) {
            conn.CloseSocket();
            return;
        }
    }
    // The upgrade request, up to its blank line.
    std::string head;
    char c;
    // Taking single bytes stops exactly behind the blank line; frames sent along with the request
    // remain in pending_ for the script.
    while (head.size() < 65536 && head.find("\r\n\r\n") == std::string::npos) {
        if (!conn.ReadBytes(&c, 1, testsupport::kPatience)) {
            conn.CloseSocket();
            return;
        }
        head.push_back(c);
    }
    request_ = head;
    if (answer.closeBeforeAnswer) {
        conn.CloseSocket();
        return;
    }
    // The WebSocket standard derives the accept value from the client's key and this fixed GUID,
    // hashed with SHA-1 and encoded in Base64.
    const std::string key = HeaderValue(head, "sec-websocket-key") + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(key.data(), key.size(), digest, &size, EVP_sha1(), nullptr);
    std::string accept = Base64(digest, size);
    // Changing one character keeps the value well-formed, so only a comparison with the expected
    // value can reject it.
    if (answer.wrongAccept)
        accept[0] = accept[0] == 'A' ? 'B' : 'A';
    std::string reply = answer.status == 101
        ? "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
          "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
            accept + "\r\n\r\n"
        : "HTTP/1.1 " + std::to_string(answer.status) + " Refused\r\nContent-Length: 0\r\n\r\n";
    conn.SendRaw(reply);
    if (answer.status == 101)
        script(conn);
    conn.CloseSocket();
}

// `over` is held by reference and must outlive the script. The short read timeout lets the flag be
// checked again about every 10 ms while the client is quiet.
FakeWsPeer::Script SilentPeer(std::atomic<bool> &over)
{
    return [&over](FakeWsPeer::Conn &conn) {
        conn.Await([&] {
            FakeWsPeer::Frame f;
            conn.ReadFrame(&f, std::chrono::milliseconds(10));
            return over.load();
        });
    };
}
