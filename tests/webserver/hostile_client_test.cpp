// Clients that misbehave on purpose: broken or oversized heads, bodies, slow senders, half-closed
// connections, and many connections from another user. None of them may cost the server more than a
// bounded amount, or keep the token holder waiting.
#include "platform/unique_fd.h"
#include "tests/support/subprocess.h"
#include "tests/webserver/archive_server_fixture.h"
#include "webserver/http_request_head.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

const std::string kFile = PatternBytes(5000, 9);
const std::string kToken = ArchiveServerFixture::kToken;

std::map<std::string, std::string> Entries() { return {{"\\a.bin", kFile}, {"\\404.html", "none"}}; }

// A plain socket to the server, so that a test can send exactly the bytes it means.
class RawConnection
{
public:
    explicit RawConnection(int port)
    {
        fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
        timeval limit{testsupport::kPatience.count(), 0}; // a safety net for a server that never answers
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    }

    bool Connected() const { return connected_; }
    bool Send(std::string_view bytes)
    {
        while (!bytes.empty()) {
            const ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            bytes.remove_prefix(static_cast<size_t>(sent));
        }
        return true;
    }
    void ShutSending() { ::shutdown(fd_.get(), SHUT_WR); }
    // Waits for the first bytes of an answer; false when the connection ends first.
    bool ReadSome() { return ReadMore(); }
    // Goes away without reading the rest: with a reset, or with a plain close over unread bytes.
    void Leave(bool reset)
    {
        if (reset) {
            const linger now{1, 0};
            ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &now, sizeof(now));
        }
        fd_.reset();
    }

    // Reads one answer: its head and as many body bytes as its Content-Length says. Empty when the
    // connection ends first.
    std::string ReadAnswer()
    {
        for (;;) {
            const size_t headEnd = buffer_.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                const size_t length = ContentLength(buffer_.substr(0, headEnd));
                const size_t total = headEnd + 4 + length;
                if (buffer_.size() >= total) {
                    std::string answer = buffer_.substr(0, total);
                    buffer_.erase(0, total);
                    return answer;
                }
            }
            if (!ReadMore())
                return {};
        }
    }
    // True when the server has closed the connection (reads until the end, dropping what comes).
    bool WaitClosed()
    {
        while (ReadMore()) {}
        return closed_;
    }
    // True while the server keeps the connection open and has sent nothing.
    bool OpenAndQuiet()
    {
        char byte;
        const ssize_t got = ::recv(fd_.get(), &byte, 1, MSG_DONTWAIT | MSG_PEEK);
        return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

private:
    static size_t ContentLength(const std::string &head)
    {
        const size_t at = head.find("Content-Length: ");
        return at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
    }
    bool ReadMore()
    {
        char chunk[65536];
        const ssize_t got = ::recv(fd_.get(), chunk, sizeof(chunk), 0);
        if (got <= 0) {
            closed_ = got == 0 || errno == ECONNRESET;
            return false;
        }
        buffer_.append(chunk, static_cast<size_t>(got));
        return true;
    }

    UniqueFd fd_;
    bool connected_ = false;
    bool closed_ = false;
    std::string buffer_;
};

int StatusOf(const std::string &answer) { return answer.size() >= 12 ? std::stoi(answer.substr(9, 3)) : 0; }

std::string BodyOf(const std::string &answer)
{
    const size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

std::string Get(const std::string &path, const std::string &extra = {})
{
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-App-Token: " + kToken + "\r\n" + extra + "\r\n";
}

std::string Post(const std::string &path, const std::string &body)
{
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-App-Token: " + kToken +
        "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
}

TEST(HostileClient, EachHeadIsAnsweredAsItDeserves)
{
    ArchiveServerFixture server(Entries());
    ASSERT_TRUE(server.Start());
    struct Case {
        const char *name;
        std::string request;
        int status;
        bool wholeFile; // the body is the whole file
        bool closes;    // the server ends the connection after the answer
    };
    const Case cases[] = {
        {"plain_get", Get("/a.bin"), 200, true, false},
        // Ranges are never honoured: the whole file, and only once the token has passed.
        {"range_unparseable", Get("/a.bin", "Range: bytes=zz-\r\n"), 200, true, false},
        {"range_several", Get("/a.bin", "Range: bytes=0-1,5-9\r\n"), 200, true, false},
        {"range_without_token", "GET /a.bin HTTP/1.1\r\nRange: bytes=x\r\n\r\n", 403, false, false},
        {"absolute_form_target", "GET http://127.0.0.1:8080/a.bin HTTP/1.1\r\nX-App-Token: " + kToken + "\r\n\r\n", 200,
         true, false},
        {"http_1_0_closes", "GET /a.bin HTTP/1.0\r\nX-App-Token: " + kToken + "\r\n\r\n", 200, true, true},
        {"connection_close", Get("/a.bin", "Connection: close\r\n"), 200, true, true},
        {"bare_line_feeds", "GET /a.bin HTTP/1.1\nX-App-Token: " + kToken + "\n\n", 200, true, false},
        // A POST is answered as a GET; a small body is read and dropped.
        {"post_without_body", Post("/a.bin", ""), 200, true, false},
        {"post_with_form_body", Post("/a.bin", "a=1&b=2"), 200, true, false},
        {"post_body_at_the_cap", Post("/a.bin", std::string(kMaxRequestBodyBytes, 'b')), 200, true, false},
        {"get_with_body", Get("/a.bin", "Content-Length: 3\r\n") + "abc", 200, true, false},
        {"post_body_without_token", "POST /a.bin HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", 403, false, false},
        // Refused before the handler: the body is never read, the connection ends.
        {"chunked_body", "POST /a.bin HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 413, false, true},
        {"body_past_the_cap",
         "POST /a.bin HTTP/1.1\r\nX-App-Token: " + kToken +
             "\r\nContent-Length: " + std::to_string(kMaxRequestBodyBytes + 1) + "\r\n\r\n",
         413, false, true},
        {"length_past_any_number", "POST /a.bin HTTP/1.1\r\nContent-Length: 99999999999999999999999999999\r\n\r\n", 413,
         false, true},
        {"two_lengths", "GET /a.bin HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: 1\r\n\r\n", 400, false, true},
        {"garbage_line", "GARBAGE\r\n\r\n", 400, false, true},
        {"no_path", "GET HTTP/1.1\r\n\r\n", 400, false, true},
        {"folded_header", "GET /a.bin HTTP/1.1\r\nX-A: 1\r\n continued\r\n\r\n", 400, false, true},
        {"header_without_colon", "GET /a.bin HTTP/1.1\r\nNoColon\r\n\r\n", 400, false, true},
        {"other_method", "DELETE /a.bin HTTP/1.1\r\n\r\n", 405, false, true},
        {"other_version", "GET /a.bin HTTP/2.0\r\n\r\n", 505, false, true},
        {"head_too_large", Get("/a.bin", "X-Filler: " + std::string(40000, 'f') + "\r\n"), 431, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection connection(server.Port());
        ASSERT_TRUE(connection.Connected());
        ASSERT_TRUE(connection.Send(c.request));
        const std::string answer = connection.ReadAnswer();
        EXPECT_EQ(StatusOf(answer), c.status) << answer.substr(0, 200);
        EXPECT_EQ(answer.find("Accept-Ranges"), std::string::npos) << "ranges are never served";
        if (c.wholeFile) {
            EXPECT_TRUE(BodyOf(answer) == kFile);
        }
        if (c.closes) {
            EXPECT_TRUE(connection.WaitClosed());
        } else {
            EXPECT_TRUE(connection.OpenAndQuiet());
        }
    }
}

TEST(HostileClient, PipelinedAndHalfClosedRequestsAreAllAnswered)
{
    ArchiveServerFixture server(Entries());
    ASSERT_TRUE(server.Start());
    for (int i = 0; i < 200; ++i) {
        SCOPED_TRACE(i);
        RawConnection connection(server.Port());
        ASSERT_TRUE(connection.Send(Get("/a.bin") + Get("/nothere")));
        connection.ShutSending(); // all the client will send; it still reads
        const std::string first = connection.ReadAnswer();
        const std::string second = connection.ReadAnswer();
        ASSERT_EQ(StatusOf(first), 200);
        ASSERT_TRUE(BodyOf(first) == kFile);
        ASSERT_EQ(StatusOf(second), 404);
        ASSERT_TRUE(connection.WaitClosed());
    }
}

// A body is read and dropped, never taken for the next request, and it must arrive within the head's
// deadline; one the peer breaks off gets no answer.
TEST(HostileClient, BodiesAreDroppedAndBoundByTheHeadsDeadline)
{
    ArchiveServerFixture server(Entries());
    HttpLimits limits;
    limits.HeadMillis = 300;
    server.SetLimits(limits);
    ASSERT_TRUE(server.Start());
    {
        SCOPED_TRACE("a body that looks like a request, then a pipelined one");
        RawConnection connection(server.Port());
        ASSERT_TRUE(connection.Send(Post("/a.bin", Get("/nothere")) + Get("/a.bin")));
        const std::string first = connection.ReadAnswer();
        const std::string second = connection.ReadAnswer();
        EXPECT_EQ(StatusOf(first), 200);
        EXPECT_EQ(StatusOf(second), 200);
        EXPECT_TRUE(BodyOf(second) == kFile);
        EXPECT_TRUE(connection.OpenAndQuiet());
    }
    {
        SCOPED_TRACE("the body comes in pieces");
        RawConnection connection(server.Port());
        const std::string request = Post("/a.bin", std::string(5000, 'p'));
        for (size_t at = 0; at < request.size(); at += 1000)
            ASSERT_TRUE(connection.Send(request.substr(at, 1000)));
        EXPECT_EQ(StatusOf(connection.ReadAnswer()), 200);
    }
    {
        SCOPED_TRACE("the peer stops inside the body");
        RawConnection connection(server.Port());
        const std::string request = Post("/a.bin", "0123456789");
        ASSERT_TRUE(connection.Send(request.substr(0, request.size() - 6)));
        connection.ShutSending();
        EXPECT_TRUE(connection.ReadAnswer().empty());
        EXPECT_TRUE(connection.WaitClosed());
    }
    {
        SCOPED_TRACE("a body that never ends");
        RawConnection connection(server.Port());
        const std::string request = Post("/a.bin", std::string(60000, 'q'));
        ASSERT_TRUE(connection.Send(request.substr(0, request.size() - 59850)));
        const auto giveUp = std::chrono::steady_clock::now() + testsupport::kPatience;
        bool cut = false;
        while (!cut && std::chrono::steady_clock::now() < giveUp) {
            cut = !connection.Send("q") || !connection.OpenAndQuiet();
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_TRUE(cut) << "the server waited for the body without end";
        EXPECT_TRUE(connection.ReadAnswer().empty());
    }
}

TEST(HostileClient, SlowHeadIsCutAtItsDeadline)
{
    ArchiveServerFixture server(Entries());
    HttpLimits limits;
    limits.HeadMillis = 300;
    server.SetLimits(limits);
    ASSERT_TRUE(server.Start());
    RawConnection connection(server.Port());
    ASSERT_TRUE(connection.Send("GET /a.bin HTTP/1.1\r\n"));
    // One header line at a time, each well inside any per-read limit: only a deadline for the whole
    // head ends this. The test's patience is the safety net for a server that has none.
    const auto giveUp = std::chrono::steady_clock::now() + testsupport::kPatience;
    bool cut = false;
    for (int line = 0; !cut && std::chrono::steady_clock::now() < giveUp; ++line) {
        cut = !connection.Send("X-Slow: " + std::to_string(line) + "\r\n") || !connection.OpenAndQuiet();
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(cut) << "the server waited for the head without end";
    EXPECT_TRUE(connection.WaitClosed());
}

// A large answer served again is kept deciphered and handed to the kernel to send. Clients that go away in
// the middle of one, by a reset or a plain close, must not take the server down (a send to a connection
// gone raises SIGPIPE unless the call is told not to), and later answers stay whole.
TEST(HostileClient, ClientsLeavingALargeAnswerLeaveTheServerAnswering)
{
    const std::string big = PatternBytes((24 << 20) + 5, 11);
    ArchiveServerFixture server({{"\\big.bin", big}, {"\\404.html", "none"}});
    ASSERT_TRUE(server.Start());
    const auto answersWhole = [&] {
        RawConnection connection(server.Port());
        const std::string answer = connection.Send(Get("/big.bin")) ? connection.ReadAnswer() : std::string();
        return StatusOf(answer) == 200 && BodyOf(answer) == big;
    };
    // The first answer finds the file, the second keeps its deciphered bytes.
    ASSERT_TRUE(answersWhole());
    ASSERT_TRUE(answersWhole());
    for (const bool reset : {true, false}) {
        SCOPED_TRACE(reset ? "reset" : "close");
        for (int i = 0; i < 8; ++i) {
            RawConnection leaving(server.Port());
            ASSERT_TRUE(leaving.Send(Get("/big.bin")));
            ASSERT_TRUE(leaving.ReadSome());
            leaving.Leave(reset);
        }
        EXPECT_TRUE(answersWhole());
    }
    auto head = server.Client().Head("/big.bin", {{"X-App-Token", kToken}});
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(big.size()));
    EXPECT_TRUE(head->body.empty());
}

TEST(HostileClient, TokenHolderIsServedBesideHeldAndOversizedClients)
{
    ArchiveServerFixture server(Entries());
    ASSERT_TRUE(server.Start());

    // 200 connections that each started a head and went quiet.
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < 200; ++i) {
        slow.push_back(std::make_unique<RawConnection>(server.Port()));
        ASSERT_TRUE(slow.back()->Send("GET /a.bin HTTP/1.1\r\nX-Slow: 1\r\n"));
    }
    // A 64 MB header line and a chunked body that never ends, sent as fast as the server takes them.
    std::atomic<size_t> headerBytesTaken{0};
    std::thread huge([&] {
        RawConnection connection(server.Port());
        connection.Send("GET /a.bin HTTP/1.1\r\nX-Huge: ");
        const std::string chunk(1 << 20, 'h');
        for (int i = 0; i < 64 && connection.Send(chunk); ++i)
            headerBytesTaken += chunk.size();
    });
    std::thread chunked([&] {
        RawConnection connection(server.Port());
        connection.Send("POST /a.bin HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
        const std::string chunk = "100000\r\n" + std::string(1 << 20, 'b') + "\r\n";
        for (int i = 0; i < 200 && connection.Send(chunk); ++i) {}
    });

    RawConnection holder(server.Port());
    ASSERT_TRUE(holder.Send(Get("/a.bin")));
    const std::string answer = holder.ReadAnswer();
    EXPECT_EQ(StatusOf(answer), 200);
    EXPECT_TRUE(BodyOf(answer) == kFile);
    int stillHeld = 0;
    for (auto &connection : slow)
        stillHeld += connection->OpenAndQuiet() ? 1 : 0;
    EXPECT_EQ(stillHeld, 200) << "the token holder was answered only after slow clients were dropped";

    huge.join();
    chunked.join();
    // The oversized head was refused after its first few buffers, not read to its end.
    EXPECT_LT(headerBytesTaken.load(), size_t{16} << 20);
}

TEST(HostileClient, AnotherUserGetsOnlyAShareOfTheConnections)
{
    ASSERT_TRUE(testsupport::RunningAsRoot()) << "the other user's client runs as nobody";
    ArchiveServerFixture server(Entries());
    ASSERT_TRUE(server.Start());
    testsupport::TempDir dir;
    testsupport::Subprocess hog;
    std::string error;
    ASSERT_TRUE(hog.Start({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                           CONNECTION_HOG_PATH, std::to_string(server.Port()), "100"},
                          dir / "hog.txt", &error))
        << error;
    std::string report;
    ASSERT_TRUE(testsupport::WaitUntil([&] {
        std::ifstream in(dir / "hog.txt");
        std::getline(in, report);
        return !report.empty();
    })) << "the hog never reported";
    EXPECT_EQ(report,
              "admitted " + std::to_string(ConnectionQuota::kMaxPerOtherUser) + " refused " +
                  std::to_string(100 - ConnectionQuota::kMaxPerOtherUser));

    // The program's own user is still served while the other user holds its share.
    RawConnection holder(server.Port());
    ASSERT_TRUE(holder.Send(Get("/a.bin")));
    EXPECT_EQ(StatusOf(holder.ReadAnswer()), 200);
    hog.Stop();
}

// The other accounts together leave room for the program's own, however many of them there are (the
// total counts the own account too).
TEST(HostileClient, ManyOtherUsersLeaveRoomForTheOwnUser)
{
    ASSERT_TRUE(testsupport::RunningAsRoot()) << "the other users' clients run under their own uids";
    constexpr int kUsers = 17;
    ArchiveServerFixture server(Entries());
    // Each admitted connection keeps its place until its client is stopped, however slowly the clients
    // start: an answered one would otherwise be closed when idle and give its place to a later client.
    HttpLimits limits;
    limits.IdleMillis = testsupport::kPatienceMs;
    server.SetLimits(limits);
    ASSERT_TRUE(server.Start());
    testsupport::TempDir dir;
    std::vector<std::unique_ptr<testsupport::Subprocess>> hogs;
    for (int i = 0; i < kUsers; ++i) {
        const std::string id = std::to_string(61000 + i);
        hogs.push_back(std::make_unique<testsupport::Subprocess>());
        std::string error;
        ASSERT_TRUE(hogs.back()->Start({"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups",
                                        CONNECTION_HOG_PATH, std::to_string(server.Port()),
                                        std::to_string(ConnectionQuota::kMaxPerOtherUser)},
                                       dir / ("hog" + id + ".txt"), &error))
            << error;
    }
    int admitted = 0;
    for (int i = 0; i < kUsers; ++i) {
        std::string report;
        ASSERT_TRUE(testsupport::WaitUntil([&] {
            std::ifstream in(dir / ("hog" + std::to_string(61000 + i) + ".txt"));
            std::getline(in, report);
            return !report.empty();
        })) << "hog "
            << i << " never reported";
        int taken = 0, refused = 0;
        ASSERT_EQ(std::sscanf(report.c_str(), "admitted %d refused %d", &taken, &refused), 2) << report;
        admitted += taken;
    }
    EXPECT_EQ(admitted, ConnectionQuota::kMaxConnections - ConnectionQuota::kOwnUserReserve);

    // The program's own user still gets in, and more than once.
    std::vector<std::unique_ptr<RawConnection>> own;
    for (int i = 0; i < 8; ++i) {
        own.push_back(std::make_unique<RawConnection>(server.Port()));
        ASSERT_TRUE(own.back()->Send(Get("/a.bin")));
        EXPECT_EQ(StatusOf(own.back()->ReadAnswer()), 200);
    }
    for (auto &hog : hogs)
        hog->Stop();
}

// With every descriptor of the process taken, a waiting connection cannot be accepted. The connection
// threads must then wait for a descriptor instead of waking for it without end, and take the
// connection once one is free.
TEST(HostileClient, ExhaustedDescriptorsLeaveTheThreadsIdle)
{
    ArchiveServerFixture server(Entries());
    ASSERT_TRUE(server.Start());

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::vector<UniqueFd> filler;
    {
        // A low limit, so that filling it is quick whatever the machine allows.
        const int probe = UniqueFd(::dup(0)).get(); // the lowest free number, free again at once
        rlimit low = saved;
        low.rlim_cur = static_cast<rlim_t>(probe + 64);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        for (UniqueFd fd(::dup(0)); fd; fd.reset(::dup(0)))
            filler.push_back(std::move(fd));
        ASSERT_EQ(errno, EMFILE);
    }
    // The one descriptor left goes to the client: the server has none to accept it with.
    filler.pop_back();
    RawConnection waiting(server.Port());
    ASSERT_TRUE(waiting.Connected());
    ASSERT_TRUE(waiting.Send(Get("/a.bin")));

    // The threads' processor time over a stretch of wall time: a thread that spins on the listening
    // socket takes most of it, a waiting one nearly none.
    const auto cpu = [] {
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    };
    const auto before = cpu();
    std::this_thread::sleep_for(2s);
    const auto used = std::chrono::duration_cast<std::chrono::milliseconds>(cpu() - before);

    filler.clear();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_LT(used.count(), 200) << "ms of processor time in 2 s with no descriptor left";
    // A descriptor is free again: the waiting connection is taken and answered.
    EXPECT_EQ(StatusOf(waiting.ReadAnswer()), 200);
}

} // namespace
