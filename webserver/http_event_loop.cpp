#include "webserver/http_event_loop.h"

#include "webserver/http_answer.h"
#include "webserver/http_request_head.h"
#include "webserver/peer_user.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <string>
#include <tuple>

namespace {

using Clock = std::chrono::steady_clock;

// Connections taken per wake-up of the listening socket, so that a burst of them does not hold up the
// requests of this thread's own connections for long.
constexpr int kAcceptsPerWake = 16;
constexpr size_t kReadChunk = 16 * 1024;
// Deadlines are checked this often at the latest.
constexpr int kSweepMillis = 200;
// After a refusal the connection reads and drops this much more at most, so that closing it does not
// reset it before the peer has read the answer.
constexpr size_t kMaxDrainBytes = 1024 * 1024;

} // namespace

bool ConnectionQuota::IsOwn(std::optional<uid_t> user) const { return user && *user == ::geteuid(); }

bool ConnectionQuota::Take(std::optional<uid_t> user)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (total_ >= kMaxConnections)
        return false;
    if (!IsOwn(user)) {
        if (othersTotal_ >= kMaxConnections - kOwnUserReserve)
            return false;
        int &count = others_[user];
        if (count >= kMaxPerOtherUser)
            return false;
        ++count;
        ++othersTotal_;
    }
    ++total_;
    return true;
}

void ConnectionQuota::Give(std::optional<uid_t> user)
{
    std::lock_guard<std::mutex> lock(mutex_);
    --total_;
    if (!IsOwn(user)) {
        --othersTotal_;
        auto it = others_.find(user);
        if (it != others_.end() && --it->second == 0)
            others_.erase(it);
    }
}

struct HttpEventLoop::Connection {
    UniqueFd Fd;
    std::optional<uid_t> User;
    std::string Received;
    size_t Scanned = 0;                // how far Received was searched for the end of a head
    std::optional<HeadResult> Pending; // a complete head whose body has not all arrived yet
    bool PeerDone = false;             // the peer has sent all it will send (it may still read)
    bool Served = false;               // at least one answer went out on this connection
    HttpAnswer Answer;                 // the answer being sent
    size_t Sent = 0;                   // bytes of Answer.Head and Answer.Body sent so far
    bool Sending = false;
    bool Draining = false; // answered and shut for sending; what still comes is read and dropped
    size_t Drained = 0;
    uint32_t Watched = EPOLLIN | EPOLLRDHUP; // the events the epoll set waits for
    Clock::time_point Deadline;
};

HttpEventLoop::HttpEventLoop(int listenFd, int wakeFd, Handler handler, ConnectionQuota &quota, HttpLimits limits,
                             HttpLoopGroup &group)
    : listenFd_(listenFd), wakeFd_(wakeFd), handler_(std::move(handler)), quota_(quota), limits_(limits), group_(group),
      readBuffer_(kReadChunk)
{
    // Made before any loop of the group starts: another loop may hand a connection over from then on.
    handOverFd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

HttpEventLoop::~HttpEventLoop()
{
    Join();
    for (const auto &[fd, connection] : connections_)
        quota_.Give(connection->User);
    connections_.clear();
    // Handed over after this loop stopped: every loop of the group has been joined by now.
    for (const auto &[fd, user] : handedOver_)
        quota_.Give(user);
    handedOver_.clear();
}

bool HttpEventLoop::Start()
{
    epollFd_.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!epollFd_ || !handOverFd_)
        return false;
    // Every loop waits on the one listening socket; the kernel wakes one of them per connection.
    epoll_event listen{};
    listen.events = EPOLLIN | EPOLLEXCLUSIVE;
    listen.data.fd = listenFd_;
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.fd = wakeFd_;
    epoll_event handOver{};
    handOver.events = EPOLLIN;
    handOver.data.fd = handOverFd_.get();
    if (::epoll_ctl(epollFd_.get(), EPOLL_CTL_ADD, listenFd_, &listen) != 0 ||
        ::epoll_ctl(epollFd_.get(), EPOLL_CTL_ADD, wakeFd_, &wake) != 0 ||
        ::epoll_ctl(epollFd_.get(), EPOLL_CTL_ADD, handOverFd_.get(), &handOver) != 0)
        return false;
    thread_ = std::thread([this] { Run(); });
    return true;
}

void HttpEventLoop::Join()
{
    if (thread_.joinable())
        thread_.join();
}

Clock::time_point HttpEventLoop::LoopNow() const { return Clock::now() - handlerTime_; }

void HttpEventLoop::Run()
{
    // sendfile has no MSG_NOSIGNAL: a client gone before its kept file was sent would raise SIGPIPE in
    // the program. Blocked here, it only stays pending on this thread, and the call fails with EPIPE.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    epoll_event events[64];
    auto nextSweep = LoopNow() + std::chrono::milliseconds(kSweepMillis);
    for (;;) {
        const int ready = ::epoll_wait(epollFd_.get(), events, 64, kSweepMillis);
        for (int i = 0; i < ready; ++i) {
            const int fd = events[i].data.fd;
            if (fd == wakeFd_)
                return; // the wake descriptor stays readable: every loop sees it
            if (fd == listenFd_) {
                AcceptSome();
                continue;
            }
            if (fd == handOverFd_.get()) {
                AdoptHandedOver();
                continue;
            }
            auto it = connections_.find(fd);
            if (it == connections_.end())
                continue;
            Connection &connection = *it->second;
            if (connection.Sending)
                OnWritable(connection);
            else
                OnReadable(connection);
        }
        if (LoopNow() >= nextSweep) {
            CloseExpired();
            ResumeAccepting();
            nextSweep = LoopNow() + std::chrono::milliseconds(kSweepMillis);
        }
    }
}

void HttpEventLoop::AcceptSome()
{
    for (int i = 0; i < kAcceptsPerWake; ++i) {
        UniqueFd fd(::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                PauseAccepting(); // the connection waits in the queue until there is room for it
            return;               // EAGAIN: another loop took it, or the queue is empty
        }
        const std::optional<uid_t> user = LoopbackPeerUid(fd.get());
        if (!quota_.Take(user)) {
            // No place left for this client: say so, without reading what it sends.
            const HttpAnswer refusal = MakeRefusal(503);
            const std::string bytes = refusal.Head + std::string(refusal.Body());
            [[maybe_unused]] const ssize_t sent =
                ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            continue;
        }
        int yes = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
        HttpEventLoop &place = PlaceConnection();
        if (&place == this)
            Adopt(std::move(fd), user);
        else
            place.HandOver(std::move(fd), user);
    }
}

void HttpEventLoop::PauseAccepting()
{
    if (!acceptPaused_ && ::epoll_ctl(epollFd_.get(), EPOLL_CTL_DEL, listenFd_, nullptr) == 0)
        acceptPaused_ = true;
}

void HttpEventLoop::ResumeAccepting()
{
    if (!acceptPaused_)
        return;
    epoll_event listen{};
    listen.events = EPOLLIN | EPOLLEXCLUSIVE;
    listen.data.fd = listenFd_;
    if (::epoll_ctl(epollFd_.get(), EPOLL_CTL_ADD, listenFd_, &listen) == 0)
        acceptPaused_ = false;
}

HttpEventLoop &HttpEventLoop::PlaceConnection()
{
    std::lock_guard<std::mutex> lock(group_.PlaceMutex);
    const size_t firstHalf = (group_.Loops.size() + 1) / 2;
    HttpEventLoop *place = nullptr;
    std::tuple<int, bool, int> least;
    for (size_t i = 0; i < group_.Loops.size(); ++i) {
        HttpEventLoop *loop = group_.Loops[i];
        // A loop of the second half weighs as if it held kSecondHalfAfter until it holds more. Between
        // loops of one weight the connection stays where it was accepted: handing it over costs another
        // thread's wake-up, and the thread that accepts is most often one with nothing else to do. Else
        // it goes to the one holding fewer.
        const int weight = i < firstHalf ? loop->load_ : std::max(loop->load_, HttpLoopGroup::kSecondHalfAfter);
        const std::tuple<int, bool, int> key(weight, loop != this, loop->load_);
        if (place == nullptr || key < least) {
            place = loop;
            least = key;
        }
    }
    ++place->load_;
    return *place;
}

void HttpEventLoop::HandOver(UniqueFd fd, std::optional<uid_t> user)
{
    {
        std::lock_guard<std::mutex> lock(handOverMutex_);
        handedOver_.emplace_back(std::move(fd), user);
    }
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(handOverFd_.get(), &one, sizeof(one));
}

void HttpEventLoop::AdoptHandedOver()
{
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = ::read(handOverFd_.get(), &count, sizeof(count));
    std::vector<std::pair<UniqueFd, std::optional<uid_t>>> handed;
    {
        std::lock_guard<std::mutex> lock(handOverMutex_);
        handed.swap(handedOver_);
    }
    for (auto &[fd, user] : handed)
        Adopt(std::move(fd), user);
}

void HttpEventLoop::Adopt(UniqueFd fd, std::optional<uid_t> user)
{
    const int key = fd.get();
    auto connection = std::make_unique<Connection>();
    connection->User = user;
    connection->Deadline = LoopNow() + std::chrono::milliseconds(limits_.FirstMillis);
    epoll_event event{};
    event.events = connection->Watched;
    event.data.fd = key;
    if (::epoll_ctl(epollFd_.get(), EPOLL_CTL_ADD, key, &event) != 0) {
        Forget(std::move(fd), user);
        return;
    }
    connection->Fd = std::move(fd);
    connections_.emplace(key, std::move(connection));
}

void HttpEventLoop::OnReadable(Connection &connection)
{
    if (connection.Draining) {
        Drain(connection);
        return;
    }
    const bool wasEmpty = connection.Received.empty();
    // Read what is there, but never more than a head can hold (a longer one is refused anyway), or, once
    // a head has come, than its body needs.
    // Read into the loop's own buffer: growing Received by a whole chunk for every read would clear
    // that chunk each time, for the few hundred bytes a request head has.
    const size_t wanted =
        connection.Pending ? connection.Pending->Consumed + connection.Pending->BodyBytes : kMaxRequestHeadBytes + 1;
    while (!connection.PeerDone && connection.Received.size() < wanted) {
        const ssize_t got = ::recv(connection.Fd.get(), readBuffer_.data(), readBuffer_.size(), 0);
        if (got > 0)
            connection.Received.append(readBuffer_.data(), static_cast<size_t>(got));
        if (got == 0) {
            connection.PeerDone = true;
        } else if (got < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                Close(connection);
                return;
            }
            break;
        }
    }
    // The head's deadline runs from its first byte and is not moved by later ones.
    if (wasEmpty && !connection.Received.empty())
        connection.Deadline = LoopNow() + std::chrono::milliseconds(limits_.HeadMillis);
    Serve(connection);
}

void HttpEventLoop::Serve(Connection &connection)
{
    while (!connection.Sending) {
        HeadResult head;
        if (connection.Pending) {
            head = std::move(*connection.Pending);
            connection.Pending.reset();
        } else {
            head = ParseRequestHead(connection.Received, connection.Scanned);
        }
        if (head.State == HeadState::Complete && connection.Received.size() < head.Consumed + head.BodyBytes) {
            // The body is read within the head's deadline, which stays as it was.
            if (connection.PeerDone)
                Close(connection);
            else
                connection.Pending = std::move(head);
            return;
        }
        if (head.State == HeadState::Incomplete) {
            if (connection.PeerDone) {
                Close(connection); // nothing more will come, and nothing complete is left to answer
            } else if (connection.Received.size() > kMaxRequestHeadBytes) {
                // Unread bytes wait in the socket; the parser refuses once it sees the limit passed.
                Close(connection);
            }
            return;
        }
        if (head.State == HeadState::Refused) {
            connection.Answer = MakeRefusal(head.RefusalStatus);
        } else {
            connection.Received.erase(0, head.Consumed + head.BodyBytes); // a body is read and dropped
            HttpResponseInfo response;
            const auto started = Clock::now();
            try {
                handler_(head.Request, response);
            } catch (const std::exception &e) {
                response = HttpResponseInfo{};
                response.ResponseNo = 500;
                response.ContentText = std::string("500 Internal Server Error\r\n") + e.what();
            } catch (...) {
                response = HttpResponseInfo{};
                response.ResponseNo = 500;
                response.ContentText = "500 Internal Server Error\r\n";
            }
            handlerTime_ += Clock::now() - started;
            connection.Answer = MakeAnswer(response, head.Request.Command == "HEAD", head.KeepAlive);
        }
        connection.Sent = 0;
        connection.Sending = true;
        connection.Deadline = LoopNow() + std::chrono::milliseconds(limits_.SendStallMillis);
        if (!SendSome(connection))
            return; // closed, or waiting for room to send
    }
}

bool HttpEventLoop::SendSome(Connection &connection)
{
    HttpAnswer &answer = connection.Answer;
    const std::string_view body = answer.HeadOnly ? std::string_view() : answer.Body();
    // A kept file goes from its own pages to the socket (sendfile), after the head.
    const size_t fileSize = answer.File && !answer.HeadOnly ? answer.File->Size : 0;
    const size_t total = answer.Head.size() + body.size() + fileSize;
    while (connection.Sent < total) {
        ssize_t sent = 0;
        if (fileSize != 0 && connection.Sent >= answer.Head.size()) {
            off_t offset = static_cast<off_t>(connection.Sent - answer.Head.size());
            sent = ::sendfile(connection.Fd.get(), answer.File->Fd.get(), &offset, total - connection.Sent);
        } else {
            iovec parts[2];
            int count = 0;
            if (connection.Sent < answer.Head.size()) {
                parts[count++] = {answer.Head.data() + connection.Sent, answer.Head.size() - connection.Sent};
                if (!body.empty())
                    parts[count++] = {const_cast<char *>(body.data()), body.size()};
            } else {
                const size_t offset = connection.Sent - answer.Head.size();
                parts[count++] = {const_cast<char *>(body.data()) + offset, body.size() - offset};
            }
            msghdr message{};
            message.msg_iov = parts;
            message.msg_iovlen = static_cast<size_t>(count);
            sent = ::sendmsg(connection.Fd.get(), &message, MSG_NOSIGNAL | (fileSize != 0 ? MSG_MORE : 0));
        }
        if (sent <= 0) {
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                Watch(connection, EPOLLOUT);
                return false;
            }
            Close(connection);
            return false;
        }
        connection.Sent += static_cast<size_t>(sent);
        connection.Deadline = LoopNow() + std::chrono::milliseconds(limits_.SendStallMillis);
    }

    // Sent whole.
    const bool close = answer.Close;
    connection.Answer = HttpAnswer{};
    connection.Sending = false;
    connection.Served = true;
    if (close) {
        // Closing over unread request bytes would reset the connection and could take the answer with
        // it: shut the sending side and drop what still comes, for a little while.
        ::shutdown(connection.Fd.get(), SHUT_WR);
        connection.Draining = true;
        connection.Deadline = LoopNow() + std::chrono::milliseconds(limits_.IdleMillis);
        Watch(connection, EPOLLIN | EPOLLRDHUP);
        Drain(connection);
        return false;
    }
    connection.Deadline =
        LoopNow() + std::chrono::milliseconds(connection.Received.empty() ? limits_.IdleMillis : limits_.HeadMillis);
    Watch(connection, EPOLLIN | EPOLLRDHUP);
    return true;
}

void HttpEventLoop::Drain(Connection &connection)
{
    char scratch[kReadChunk];
    for (;;) {
        const ssize_t got = ::recv(connection.Fd.get(), scratch, sizeof(scratch), 0);
        if (got > 0) {
            connection.Drained += static_cast<size_t>(got);
            if (connection.Drained <= kMaxDrainBytes)
                continue;
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        Close(connection); // the peer is done, failed, or sends too much
        return;
    }
}

void HttpEventLoop::OnWritable(Connection &connection)
{
    if (SendSome(connection))
        Serve(connection); // requests the peer sent meanwhile
}

void HttpEventLoop::Watch(Connection &connection, uint32_t events)
{
    // Most answers go out whole at once: the set then needs no change between requests.
    if (connection.Watched == events)
        return;
    connection.Watched = events;
    epoll_event event{};
    event.events = events;
    event.data.fd = connection.Fd.get();
    ::epoll_ctl(epollFd_.get(), EPOLL_CTL_MOD, connection.Fd.get(), &event);
}

void HttpEventLoop::Close(Connection &connection)
{
    const int key = connection.Fd.get();
    const std::optional<uid_t> user = connection.User;
    UniqueFd fd = std::move(connection.Fd);
    connections_.erase(key);     // `connection` is gone from here on
    Forget(std::move(fd), user); // the close also leaves the epoll set
}

void HttpEventLoop::Forget(UniqueFd fd, std::optional<uid_t> user)
{
    {
        std::lock_guard<std::mutex> lock(group_.PlaceMutex);
        --load_;
    }
    quota_.Give(user);
    fd.reset();
    ResumeAccepting(); // a descriptor is free again
}

void HttpEventLoop::CloseExpired()
{
    const auto now = LoopNow();
    for (auto it = connections_.begin(); it != connections_.end();) {
        Connection &connection = *it->second;
        ++it;
        if (now >= connection.Deadline)
            Close(connection);
    }
}
