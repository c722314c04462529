/*
 * Moves bytes over non-blocking sockets, so that every wait for the peer takes place in one poll
 * that also watches an eventfd. Connect or Adopt sets up the descriptors and StartTls may then put
 * a TLS session on top; ReadSome and WriteAll choose the plain or the TLS path by whether that
 * session exists. Each path tries its call first and waits only when the socket isn't ready.
 * Interrupt makes the eventfd readable for good, which ends the running wait and those that
 * follow. Close comes last, when no other call is using the stream.
 */
#include "cdp/socket_stream.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace {

// No deadline gives -1, which poll takes as endless, and a past one gives 0. The rest is rounded
// up, so 0.4 ms left becomes 1 and not a busy loop of zero waits. Long waits are cut to 1,000,000
// ms, after which WaitFor polls again.
int PollTimeoutMs(ChannelDeadline deadline)
{
    if (deadline == ChannelDeadline::max())
        return -1;
    const auto left = deadline - ChannelClock::now();
    if (left <= ChannelClock::duration::zero())
        return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > 1'000'000 ? 1'000'000 : static_cast<int>(ms);
}

// Reading the errors also removes them from this thread's queue, so they can't turn up in the text
// of a later failure.
std::string OpenSslErrors()
{
    std::string text;
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!text.empty())
            text += "; ";
        text += buf;
    }
    return text;
}

// Socket BIO that sends with MSG_NOSIGNAL: a peer that went away must not raise SIGPIPE in the program.
int BioWrite(BIO *bio, const char *data, int size)
{
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
    // OpenSSL tells a wait from a failure by these flags: -1 with retry set comes back as a WANT
    // result, and -1 without it as SSL_ERROR_SYSCALL. A flag left from the last call would turn a
    // real error into a wait.
    BIO_clear_retry_flags(bio);
    const ssize_t n = ::send(fd, data, static_cast<size_t>(size), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_write(bio);
    return static_cast<int>(n);
}

int BioRead(BIO *bio, char *data, int size)
{
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
    BIO_clear_retry_flags(bio);
    const ssize_t n = ::recv(fd, data, static_cast<size_t>(size), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_read(bio);
    return static_cast<int>(n);
}

// Nothing is buffered here, so a flush has succeeded at once; a 0 for it would make the handshake
// fail. Other requests get 0.
long BioCtrl(BIO *, int cmd, long, void *) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO *bio)
{
    // OpenSSL refuses to read or write through a BIO that isn't marked as initialised.
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD *SocketBioMethod()
{
    // Built on first use, which the language makes thread-safe for a local static, then shared by
    // all sessions and kept until the program ends.
    static BIO_METHOD *method = [] {
        BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quorvel socket");
        BIO_meth_set_write(m, BioWrite);
        BIO_meth_set_read(m, BioRead);
        BIO_meth_set_ctrl(m, BioCtrl);
        BIO_meth_set_create(m, BioCreate);
        return m;
    }();
    return method;
}

} // namespace

SocketStream::~SocketStream() { Close(); }

void SocketStream::SetError(const std::string &text)
{
    std::lock_guard lock(errorMutex_);
    lastError_ = text;
}

std::string SocketStream::lastError() const
{
    std::lock_guard lock(errorMutex_);
    return lastError_;
}

bool SocketStream::MakeWakeFds(std::string *error)
{
    if (!wakeFd_)
        wakeFd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wakeFd_) {
        *error = std::string("eventfd: ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool SocketStream::Adopt(int readFd, int writeFd, std::string *error)
{
    // Both descriptors are owned from here on, so each failure return closes them. They reach the
    // members only once both are non-blocking.
    UniqueFd readEnd(readFd);
    UniqueFd writeEnd(writeFd);
    const auto fail = [&](std::string text) {
        *error = std::move(text);
        return false;
    };
    std::string wakeError;
    if (!MakeWakeFds(&wakeError))
        return fail(std::move(wakeError));
    for (const int fd : {readFd, writeFd}) {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
            return fail(std::string("fcntl: ") + std::strerror(errno));
    }
    fd_ = std::move(readEnd);
    ownWriteFd_ = std::move(writeEnd);
    writeFd_ = ownWriteFd_.get();
    return true;
}

bool SocketStream::Connect(const std::string &host, uint16_t port, ChannelDeadline deadline, std::string *error)
{
    if (!MakeWakeFds(error))
        return false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
    if (rc != 0) {
        *error = "cannot resolve " + host + ": " + ::gai_strerror(rc);
        return false;
    }
    *error = "no address for " + host;
    for (addrinfo *ai = list; ai; ai = ai->ai_next) {
        // The socket is non-blocking from the start, so connect returns EINPROGRESS and the wait
        // for the peer is bound by the deadline.
        fd_.reset(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
        if (!fd_) {
            *error = std::string("socket: ") + std::strerror(errno);
            continue;
        }
        const int fd = fd_.get();
        writeFd_ = fd;
        int err = 0;
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            err = errno;
            if (err == EINPROGRESS) {
                // Writable only means that the attempt is over. SO_ERROR then tells how it went
                // and sets err to 0 on success.
                const Io waited = WaitFor(POLLOUT, deadline);
                socklen_t len = sizeof err;
                if (waited != Io::Ok)
                    err = waited == Io::TimedOut ? ETIMEDOUT : EINTR;
                else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                    err = errno;
            }
        }
        if (err == 0) {
            // Without this a small message could be held back until the peer has acknowledged
            // earlier data.
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            ::freeaddrinfo(list);
            return true;
        }
        *error = "connect to " + host + ":" + std::to_string(port) + ": " + std::strerror(err);
        fd_.reset();
        writeFd_ = -1;
        // A passed deadline leaves no time for another address, and after an interrupt the next
        // wait would end at once too. Other errors, such as a refused connection, move on to the
        // next address.
        if (err == ETIMEDOUT || err == EINTR)
            break;
    }
    ::freeaddrinfo(list);
    return false;
}

bool SocketStream::StartTls(const std::string &host, const std::string &caFile, ChannelDeadline deadline,
                            std::string *error)
{
    // Errors left on this thread by other OpenSSL calls would otherwise show up in the messages
    // below.
    ERR_clear_error();
    // ctx_ and ssl_ stay set when a later step fails; Close frees them.
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) {
        *error = "TLS context: " + OpenSslErrors();
        return false;
    }
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(ctx_) != 1 ||
        (!caFile.empty() && SSL_CTX_load_verify_locations(ctx_, caFile.c_str(), nullptr) != 1)) {
        *error = "TLS trust store: " + OpenSslErrors();
        return false;
    }
    // With partial writes SSL_write_ex may succeed after only some of the data, and TlsWrite goes
    // on from there.
    SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_options(ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
    ssl_ = SSL_new(ctx_);
    BIO *bio = ssl_ ? BIO_new(SocketBioMethod()) : nullptr;
    if (!bio) {
        *error = "TLS session: " + OpenSslErrors();
        return false;
    }
    BIO_set_data(bio, reinterpret_cast<void *>(static_cast<intptr_t>(fd_.get())));
    // The session takes over the BIO for both directions. The descriptor inside it still belongs
    // to fd_.
    SSL_set_bio(ssl_, bio, bio);
    // Name or address checked against the certificate; SNI only for names.
    in6_addr probe;
    const bool isAddress =
        ::inet_pton(AF_INET, host.c_str(), &probe) == 1 || ::inet_pton(AF_INET6, host.c_str(), &probe) == 1;
    if (isAddress) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str());
    } else {
        SSL_ctrl(ssl_, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char *>(host.c_str()));
        SSL_set1_host(ssl_, host.c_str());
    }
    for (;;) {
        // On a non-blocking socket the handshake takes several calls; each goes on from where the
        // last one had to wait, and all share one deadline.
        const int r = SSL_connect(ssl_);
        if (r == 1)
            return true;
        const int e = SSL_get_error(ssl_, r);
        Io waited;
        if (e == SSL_ERROR_WANT_READ)
            waited = WaitFor(POLLIN, deadline);
        else if (e == SSL_ERROR_WANT_WRITE)
            waited = WaitFor(POLLOUT, deadline);
        else {
            // A refused certificate leaves its exact reason here, which says more than the general
            // handshake error in the queue.
            const long verify = SSL_get_verify_result(ssl_);
            *error = "TLS handshake with " + host + ": " +
                (verify != X509_V_OK ? std::string(X509_verify_cert_error_string(verify)) : OpenSslErrors());
            return false;
        }
        if (waited != Io::Ok) {
            *error = "TLS handshake with " + host + (waited == Io::TimedOut ? ": timed out" : ": interrupted");
            return false;
        }
    }
}

SocketStream::Io SocketStream::WaitFor(short events, ChannelDeadline deadline)
{
    for (;;) {
        // The eventfd is polled beside the socket and is never read, so one Interrupt ends later
        // waits as well.
        pollfd fds[2] = {{events == POLLOUT ? writeFd_ : fd_.get(), events, 0}, {wakeFd_.get(), POLLIN, 0}};
        const int n = ::poll(fds, 2, PollTimeoutMs(deadline));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            SetError(std::string("poll: ") + std::strerror(errno));
            return Io::Error;
        }
        // Looked at before the socket, so an interrupt wins even when data is ready.
        if (fds[1].revents)
            return Io::Interrupted;
        if (n == 0) {
            if (ChannelClock::now() < deadline)
                continue;
            return Io::TimedOut;
        }
        return Io::Ok; // readable, writable, or an error condition that the next call reports
    }
}

SocketStream::Io SocketStream::ReadSome(char *buf, size_t capacity, size_t *got, ChannelDeadline deadline)
{
    *got = 0;
    if (!fd_)
        return Io::Error;
    if (ssl_)
        return TlsRead(buf, capacity, got, deadline);
    for (;;) {
        // Because the read comes before the wait, bytes that are already there are returned even
        // when the deadline has passed.
        const ssize_t n = ::recv(fd_.get(), buf, capacity, 0);
        if (n > 0) {
            *got = static_cast<size_t>(n);
            return Io::Ok;
        }
        if (n == 0)
            return Io::Eof;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            SetError(std::string("recv: ") + std::strerror(errno));
            return Io::Error;
        }
        const Io waited = WaitFor(POLLIN, deadline);
        if (waited != Io::Ok)
            return waited;
    }
}

SocketStream::Io SocketStream::WriteAll(const char *data, size_t size, ChannelDeadline deadline)
{
    if (writeFd_ < 0)
        return Io::Error;
    if (ssl_)
        return TlsWrite(data, size, deadline);
    while (size > 0) {
        // The socket may take only a part: if 6,000 of 10,000 bytes go out, the next round sends
        // the remaining 4,000. The deadline covers the whole buffer, not each part.
        const ssize_t n = ::send(writeFd_, data, size, MSG_NOSIGNAL);
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            SetError(std::string("send: ") + std::strerror(errno));
            return Io::Error;
        }
        const Io waited = WaitFor(POLLOUT, deadline);
        if (waited != Io::Ok)
            return waited;
    }
    return Io::Ok;
}

SocketStream::Io SocketStream::TlsRead(char *buf, size_t capacity, size_t *got, ChannelDeadline deadline)
{
    for (;;) {
        int err;
        int sysErr;
        {
            // The lock covers one attempt and the lookup of its error, which depends on the
            // session's state. Waiting under it would keep a writer out while the reader is idle.
            std::lock_guard lock(sslMutex_);
            ERR_clear_error();
            // Zeroed so that SSL_ERROR_SYSCALL with errno still 0 can be told apart below: recv
            // met the end of the stream, and the peer closed without a TLS closing alert.
            errno = 0;
            const int r = SSL_read_ex(ssl_, buf, capacity, got);
            if (r == 1)
                return Io::Ok;
            err = SSL_get_error(ssl_, r);
            // Copied at once, since later calls may change errno.
            sysErr = errno;
            if (err == SSL_ERROR_SSL)
                SetError("TLS read: " + OpenSslErrors());
        }
        if (err == SSL_ERROR_ZERO_RETURN)
            return Io::Eof;
        if (err == SSL_ERROR_SYSCALL) {
            if (sysErr == EINTR)
                continue;
            if (sysErr == 0)
                return Io::Eof;
            SetError(std::string("TLS read: ") + std::strerror(sysErr));
            return Io::Error;
        }
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
            return Io::Error;
        const Io waited = WaitForTls(err, deadline);
        if (waited != Io::Ok)
            return waited;
    }
}

SocketStream::Io SocketStream::WaitForTls(int sslError, ChannelDeadline deadline)
{
    // The other direction may be waiting for the same bytes; wait in slices so neither starves the
    // other, and let the caller try again after each.
    const ChannelDeadline slice = std::min(deadline, DeadlineIn(std::chrono::milliseconds(100)));
    const Io waited = WaitFor(sslError == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, slice);
    // Ok here means try again, not ready. With 250 ms left, the slices that end at 100 and 200 ms
    // give Ok, and only the third, cut to 50 ms, gives TimedOut.
    return waited == Io::TimedOut && ChannelClock::now() < deadline ? Io::Ok : waited;
}

SocketStream::Io SocketStream::TlsWrite(const char *data, size_t size, ChannelDeadline deadline)
{
    while (size > 0) {
        int err;
        {
            std::lock_guard lock(sslMutex_);
            ERR_clear_error();
            size_t written = 0;
            const int r = SSL_write_ex(ssl_, data, size, &written);
            if (r == 1) {
                data += written;
                size -= written;
                continue;
            }
            err = SSL_get_error(ssl_, r);
            if (err == SSL_ERROR_SSL)
                SetError("TLS write: " + OpenSslErrors());
        }
        if (err == SSL_ERROR_SYSCALL && errno == EINTR)
            continue;
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
            if (err == SSL_ERROR_SYSCALL)
                SetError(std::string("TLS write: ") + std::strerror(errno));
            return Io::Error;
        }
        // data and size are unchanged at this point, since OpenSSL wants a write that had to wait
        // repeated with the same bytes.
        const Io waited = WaitForTls(err, deadline);
        if (waited != Io::Ok)
            return waited;
    }
    return Io::Ok;
}

void SocketStream::Interrupt()
{
    interrupted_ = true;
    if (wakeFd_) {
        const uint64_t one = 1;
        // The result doesn't matter: the write finds no room only when the counter is almost full,
        // and then the eventfd is readable already.
        [[maybe_unused]] const ssize_t n = ::write(wakeFd_.get(), &one, sizeof one);
    }
}

bool SocketStream::interrupted() const { return interrupted_; }

void SocketStream::Close()
{
    // The session goes before the descriptors that its BIO uses.
    if (ssl_) {
        SSL_free(ssl_); // frees the BIO too
        ssl_ = nullptr;
    }
    if (ctx_) {
        SSL_CTX_free(ctx_);
        ctx_ = nullptr;
    }
    // shutdown ends the connection even if a copy of the descriptor is open elsewhere, which
    // closing alone would not. Both owners are empty afterwards, so a second Close does nothing.
    for (UniqueFd *fd : {&ownWriteFd_, &fd_}) {
        if (*fd)
            ::shutdown(fd->get(), SHUT_RDWR);
        fd->reset();
    }
    writeFd_ = -1;
}
