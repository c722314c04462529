// The launched browser's pipe against a scripted peer on the other ends of its socket pairs: NUL-ended
// messages however the bytes are cut, the size limit, the peer going away, time limits and shutdown.
#include "cdp/pipe_channel.h"
#include "cdp/ws_transport.h"
#include "platform/unique_fd.h"
#include "tests/support/patience.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// Our ends wrapped as the program wraps them; the peer's ends stay plain descriptors for the test, as
// the browser's descriptors 3 (`peerIn`, our commands) and 4 (`peerOut`, its messages).
struct PipePair {
    TDevToolsConnection conn;
    UniqueFd peerIn, peerOut;

    explicit PipePair(const ChannelOptions &options = {})
    {
        UniqueFdPair toPeer, fromPeer;
        if (!OpenSocketPair(toPeer, SOCK_STREAM | SOCK_CLOEXEC) ||
            !OpenSocketPair(fromPeer, SOCK_STREAM | SOCK_CLOEXEC))
            return;
        peerIn = std::move(toPeer.second);
        peerOut = std::move(fromPeer.second);
        std::string error;
        conn.Channel = PipeChannel::Adopt(fromPeer.first.release(), toPeer.first.release(), options, &error);
    }
    ~PipePair()
    {
        WS_Close(conn);
        ClosePeer();
    }
    void ClosePeer()
    {
        peerIn.reset();
        peerOut.reset();
    }
    void Write(std::string_view bytes) const
    {
        while (!bytes.empty()) {
            const ssize_t n = ::write(peerOut.get(), bytes.data(), bytes.size());
            if (n <= 0)
                return;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
    }
    // Everything the peer can read within `timeout`.
    std::string Read(std::chrono::milliseconds timeout) const
    {
        std::string got;
        pollfd p{peerIn.get(), POLLIN, 0};
        while (::poll(&p, 1, static_cast<int>(timeout.count())) > 0) {
            char buf[4096];
            const ssize_t n = ::read(peerIn.get(), buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
            timeout = 200ms; // the rest of a message follows at once
        }
        return got;
    }
};

// `text` followed by the NUL that ends a message on the pipe.
std::string Z(std::string text) { return text + '\0'; }

QString Recv(TDevToolsConnection &conn, WsRecvResult *result = nullptr)
{
    QString text;
    const WsRecvResult r = WS_RecvWithin(conn, testsupport::kPatience, text);
    if (result)
        *result = r;
    return text;
}

} // namespace

TEST(PipeChannel, MessagesArriveWholeHoweverTheBytesAreCut)
{
    const std::string big(3 * 1024 * 1024 + 17, 'x');
    struct Case {
        const char *name;
        std::vector<std::string> writes;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"one_write", {Z(R"({"id":1})")}, {R"({"id":1})"}},
        {"two_in_one_write", {Z(R"({"a":1})") + Z(R"({"b":2})")}, {R"({"a":1})", R"({"b":2})"}},
        {"cut_inside", {R"({"id")", Z(":1}") + R"({"n)", Z(R"(":2})")}, {R"({"id":1})", R"({"n":2})"}},
        {"end_byte_alone", {R"({"id":1})", Z("")}, {R"({"id":1})"}},
        {"utf8_text", {Z(R"({"v":"日本"})")}, {R"({"v":"日本"})"}},
        {"larger_than_a_read", {Z(big) + Z("{}")}, {big, "{}"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PipePair pipe;
        ASSERT_TRUE(pipe.conn.Channel);
        std::thread writer([&] {
            for (const std::string &w : c.writes)
                pipe.Write(w);
        });
        for (const std::string &want : c.want) {
            WsRecvResult result;
            const QString text = Recv(pipe.conn, &result);
            ASSERT_EQ(result, WsRecvResult::Message);
            EXPECT_EQ(text, QString::fromUtf8(want.data(), static_cast<qsizetype>(want.size())));
        }
        writer.join();
    }
}

// The browser writes a message's NUL apart from the message: an object that has closed is taken before
// that byte comes, and the byte is then skipped; one that only seems to close waits for the rest.
TEST(PipeChannel, AClosedObjectIsTakenBeforeItsNul)
{
    struct Case {
        const char *name;
        std::string first; // written alone, ending in a brace
        std::string rest;  // the rest of the message, without its NUL
        bool whole;        // `first` is the whole object
    };
    const Case cases[] = {
        {"object", R"({"id":1,"result":{"result":{"type":"number","value":2}}})", "", true},
        {"backslash_before_the_closing_quote", R"({"v":"a\\"})", "", true},
        {"brace_in_a_string", R"({"v":"})", R"("})", false},
        {"escaped_quote_then_brace", R"({"v":"\"})", R"("})", false},
        {"inner_object", R"({"v":{"w":1})", "}", false},
        {"something_after_the_object", R"({"v":1} {"w":2})", "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PipePair pipe;
        ASSERT_TRUE(pipe.conn.Channel);
        pipe.Write(c.first);
        WsRecvResult result;
        if (c.whole) {
            EXPECT_EQ(Recv(pipe.conn, &result).toStdString(), c.first);
            EXPECT_EQ(result, WsRecvResult::Message);
        } else {
            QString text;
            EXPECT_EQ(WS_RecvWithin(pipe.conn, 50ms, text), WsRecvResult::TimedOut) << text.toStdString();
        }
        pipe.Write(Z(c.rest) + Z(R"({"id":2})"));
        if (!c.whole) {
            EXPECT_EQ(Recv(pipe.conn, &result).toStdString(), c.first + c.rest);
        }
        EXPECT_EQ(Recv(pipe.conn, &result).toStdString(), R"({"id":2})"); // the late NUL made no empty message
        EXPECT_EQ(result, WsRecvResult::Message);
    }
}

// However the stream is cut, the same messages come out: a brace that only seems to close a message (in
// a string, after an escape, of an inner object) never ends it early, and a NUL that comes after its
// message was taken makes no message of its own.
TEST(PipeChannel, EveryCutGivesTheSameMessages)
{
    const std::vector<std::string> messages = {
        R"({"id":1,"result":{"v":"}"}})",
        R"({"s":"\"}","t":"\\","u":[{"w":"{"}]})",
        R"({"method":"Runtime.bindingCalled","params":{"payload":"{\"a\":\"}\"}"}})",
        R"( {"lead":"space"})",
    };
    std::string stream;
    for (const std::string &m : messages)
        stream += Z(m);
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        PipePair pipe;
        ASSERT_TRUE(pipe.conn.Channel);
        pipe.Write(stream.substr(0, cut));
        std::vector<std::string> got;
        QString text;
        while (WS_RecvWithin(pipe.conn, 0ms, text) == WsRecvResult::Message)
            got.push_back(text.toStdString());
        pipe.Write(stream.substr(cut));
        while (got.size() < messages.size()) {
            WsRecvResult result;
            text = Recv(pipe.conn, &result);
            ASSERT_EQ(result, WsRecvResult::Message);
            got.push_back(text.toStdString());
        }
        EXPECT_EQ(got, messages);
    }
}

TEST(PipeChannel, SendEndsEachMessageWithOneNul)
{
    PipePair pipe;
    ASSERT_TRUE(pipe.conn.Channel);
    WS_Send(pipe.conn, QString::fromUtf8(R"({"id":1,"method":"Browser.getVersion","v":"日本"})"));
    WS_Send(pipe.conn, R"({"id":2})");
    const std::string want = Z(R"({"id":1,"method":"Browser.getVersion","v":"日本"})") + Z(R"({"id":2})");
    std::string got;
    for (int i = 0; i < 10 && got.size() < want.size(); ++i)
        got += pipe.Read(testsupport::kPatience);
    EXPECT_EQ(got, want);
    // A NUL inside would split the message into two commands.
    EXPECT_THROW(WS_Send(pipe.conn, QString::fromUtf8("{\"a\":1}\0{\"b\":2}", 15)), WsError);
}

TEST(PipeChannel, EndsAreReportedAsAClosedConnection)
{
    struct Case {
        const char *name;
        std::string bytes; // written before the peer closes (or before the limit is passed)
        size_t limit;
        std::vector<WsRecvResult> want;
        const char *error;
    };
    const Case cases[] = {
        {"peer_closes_between_messages",
         Z("{}"),
         1024,
         {WsRecvResult::Message, WsRecvResult::Closed},
         "the browser closed its pipe"},
        {"peer_closes_inside_a_message",
         "{\"id\":1,",
         1024,
         {WsRecvResult::Closed},
         "the browser closed its pipe inside a message"},
        {"message_over_the_limit", std::string(40, 'x'), 32, {WsRecvResult::Closed}, "message exceeds 32 bytes"},
        {"message_at_the_limit",
         Z(std::string(32, 'x')),
         32,
         {WsRecvResult::Message, WsRecvResult::Closed},
         "the browser closed its pipe"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ChannelOptions options;
        options.maxMessageBytes = c.limit;
        PipePair pipe(options);
        ASSERT_TRUE(pipe.conn.Channel);
        pipe.Write(c.bytes);
        pipe.ClosePeer();
        for (WsRecvResult want : c.want) {
            WsRecvResult result;
            Recv(pipe.conn, &result);
            EXPECT_EQ(result, want);
        }
        EXPECT_EQ(WS_LastError(pipe.conn).toStdString(), c.error);
        // Once ended, it stays ended and sends fail.
        EXPECT_TRUE(WS_Recv(pipe.conn).isEmpty());
        EXPECT_THROW(WS_Send(pipe.conn, "{}"), WsError);
    }
}

// A message that answers no command (an event, every bridge call of a page among them) may be no larger
// than the event limit: a longer one is read and dropped as it arrives, however its bytes are cut, and
// the channel goes on with the next message. A reply is held to the limit of all messages only.
TEST(PipeChannel, EventsPastTheirLimitAreDroppedAsTheyArrive)
{
    const std::string event =
        R"({"method":"Runtime.bindingCalled","params":{"payload":")" + std::string(5000, 'p') + R"("}})";
    const std::string reply = R"({"id":7,"result":")" + std::string(5000, 'r') + R"("})";
    const std::string atTheLimit = std::string(1024, 'e');
    struct Case {
        const char *name;
        std::vector<std::string> writes;
        int dropped;
        std::vector<std::string> want; // after the dropped ones
    };
    const Case cases[] = {
        {"event_in_one_write", {Z(event) + Z(R"({"method":"next"})")}, 1, {R"({"method":"next"})"}},
        {"event_cut_anywhere",
         {event.substr(0, 9), event.substr(9, 2000), event.substr(2009), Z("") + Z("{}")},
         1,
         {"{}"}},
        {"two_events_then_a_reply", {Z(event) + Z(event) + Z(reply)}, 2, {reply}},
        {"event_at_the_limit", {Z(atTheLimit)}, 0, {atTheLimit}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ChannelOptions options;
        options.maxEventBytes = 1024;
        PipePair pipe(options);
        ASSERT_TRUE(pipe.conn.Channel);
        std::thread writer([&] {
            for (const std::string &w : c.writes)
                pipe.Write(w);
        });
        std::string message;
        for (int i = 0; i < c.dropped; ++i) {
            EXPECT_EQ(pipe.conn.Channel->Receive(&message, DeadlineIn(testsupport::kPatience)),
                      CDPChannel::Recv::Dropped);
            EXPECT_NE(message.find("a message of 5"), std::string::npos) << message;
        }
        for (const std::string &want : c.want) {
            WsRecvResult result;
            EXPECT_EQ(Recv(pipe.conn, &result).toStdString(), want);
            EXPECT_EQ(result, WsRecvResult::Message);
        }
        writer.join();
    }
}

TEST(PipeChannel, TimedOutReceiveKeepsThePartForTheNextCall)
{
    PipePair pipe;
    ASSERT_TRUE(pipe.conn.Channel);
    pipe.Write("{\"id\":7,");
    QString text;
    EXPECT_EQ(WS_RecvWithin(pipe.conn, 50ms, text), WsRecvResult::TimedOut);
    pipe.Write(Z(R"("result":{}})"));
    WsRecvResult result;
    EXPECT_EQ(Recv(pipe.conn, &result), R"({"id":7,"result":{}})");
    EXPECT_EQ(result, WsRecvResult::Message);
}

TEST(PipeChannel, ShutdownReleasesABlockedReceiveAndCloseEndsThePeersStream)
{
    PipePair pipe;
    ASSERT_TRUE(pipe.conn.Channel);
    auto blocked = std::async(std::launch::async, [&] { return WS_Recv(pipe.conn); });
    EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
    WS_Shutdown(pipe.conn);
    EXPECT_TRUE(blocked.get().isEmpty());
    EXPECT_THROW(WS_Send(pipe.conn, "{}"), WsError);

    // The browser learns of our end by end-of-file on the descriptor it reads, which makes it close;
    // what it might still write has nowhere to go.
    WS_Close(pipe.conn);
    EXPECT_FALSE(pipe.conn.Channel);
    char byte;
    EXPECT_EQ(::read(pipe.peerIn.get(), &byte, 1), 0);
    EXPECT_EQ(::send(pipe.peerOut.get(), "{}", 2, MSG_NOSIGNAL), -1);
}
