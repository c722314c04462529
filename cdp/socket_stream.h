#pragma once

#include "platform/unique_fd.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

using ChannelClock = std::chrono::steady_clock;
using ChannelDeadline = ChannelClock::time_point;

inline ChannelDeadline NoDeadline() { return ChannelDeadline::max(); }
inline ChannelDeadline DeadlineIn(std::chrono::milliseconds ms) { return ChannelClock::now() + ms; }

// A stream socket (a TCP connection, optionally under TLS, or our ends of local socket pairs, one for
// each direction) with waits bounded by deadlines, and an interrupt that releases every wait at once.
// One thread may read while another writes (writers serialise among
// themselves); under TLS both go through one lock around the session and wait outside it.
class SocketStream
{
public:
    enum class Io { Ok, Eof, Error, TimedOut, Interrupted };

    SocketStream() = default;
    ~SocketStream();
    SocketStream(const SocketStream &) = delete;
    SocketStream &operator=(const SocketStream &) = delete;

    // Resolves `host` and connects to the first address that answers before the deadline.
    bool Connect(const std::string &host, uint16_t port, ChannelDeadline deadline, std::string *error);
    // Takes over connected stream sockets, one read and one written (made non-blocking here; closed
    // with the stream, or at once on failure).
    bool Adopt(int readFd, int writeFd, std::string *error);
    // TLS over the connected socket: certificate chain and host name verified, TLS 1.2 or later.
    // `caFile` adds a trust anchor beside the system's.
    bool StartTls(const std::string &host, const std::string &caFile, ChannelDeadline deadline, std::string *error);

    // Reads what is there (at least one byte) into `buf`.
    Io ReadSome(char *buf, size_t capacity, size_t *got, ChannelDeadline deadline);
    // Writes everything; a failure leaves an unknown part of `data` on the wire.
    Io WriteAll(const char *data, size_t size, ChannelDeadline deadline);

    // Releases current and future waits with Interrupted. Any thread; cannot be undone.
    void Interrupt();
    bool interrupted() const;
    // Closes the socket; no read or write may be running.
    void Close();

    std::string lastError() const;

private:
    bool MakeWakeFds(std::string *error);
    Io WaitFor(short events, ChannelDeadline deadline);
    Io WaitForTls(int sslError, ChannelDeadline deadline);
    Io TlsRead(char *buf, size_t capacity, size_t *got, ChannelDeadline deadline);
    Io TlsWrite(const char *data, size_t size, ChannelDeadline deadline);
    void SetError(const std::string &text);

    UniqueFd fd_;         // read, and written too unless adopted with a socket of its own for writing
    UniqueFd ownWriteFd_; // the adopted writing socket
    int writeFd_ = -1;    // fd_ or ownWriteFd_
    UniqueFd wakeFd_;
    std::atomic<bool> interrupted_{false};
    SSL_CTX *ctx_ = nullptr;
    SSL *ssl_ = nullptr;
    std::mutex sslMutex_;           // guards ssl_ while both directions use it
    mutable std::mutex errorMutex_; // guards lastError_
    std::string lastError_;
};
