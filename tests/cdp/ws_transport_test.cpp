// The WebSocket client against a scripted peer: framing, fragments, control frames, faults and the
// thread contract (one blocked receiver, concurrent senders, shutdown).
#include "cdp/ws_client.h"
#include "cdp/ws_transport.h"
#include "tests/cdp/fake_ws_peer.h"
#include "tests/support/subprocess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

using namespace std::chrono_literals;
using Frame = FakeWsPeer::Frame;

namespace {

// The tests that need a server give a FakeWsPeer a script of frames, raw bytes or a plain end of
// stream, and drive the client against it through the WS_ functions. What the peer saw comes back
// to the test through a promise, whose future also makes the test wait for that point of the
// script. Sending on a finished or empty connection throws WsError, while receiving on one gives
// an empty text, and the tests hold the client to that difference. Scripts refer to locals of the
// test, so they must not outlive them.
constexpr uint8_t kText = 0x1, kCont = 0x0, kClose = 0x8, kPing = 0x9, kPong = 0xA;

// A close payload begins with the status, high byte first: 1001 is 0x03E9 and becomes the bytes 03
// E9.
std::string CloseStatus(int status) { return {static_cast<char>(status >> 8), static_cast<char>(status & 0xFF)}; }

// The reverse of CloseStatus. A payload under two bytes, as in a default Frame, gives 0, which no
// expected status uses.
int StatusOf(const Frame &f)
{
    // The casts matter where char is signed: 0xE9 would widen to -23 and its sign bits would swamp
    // the high byte.
    return f.payload.size() >= 2 ? (static_cast<uint8_t>(f.payload[0]) << 8) | static_cast<uint8_t>(f.payload[1]) : 0;
}

// Connects `conn` to a peer running `script`.
void ConnectTo(FakeWsPeer &peer, TDevToolsConnection &conn, FakeWsPeer::Script script,
               const ChannelOptions &options = {})
{
    // An ASSERT leaves only this helper, with the failure recorded; the calling test goes on.
    ASSERT_TRUE(peer.Start(std::move(script)));
    WS_Connect(conn, QString::fromStdString(peer.url()), options);
    ASSERT_TRUE(conn.Channel);
}

} // namespace

TEST(WsUrl, SplitsAddresses)
{
    struct Case {
        const char *name;
        const char *url;
        bool ok;
        const char *host;
        quint16 port;
        const char *path;
    };
    const Case cases[] = {
        {"browser_address", "ws://127.0.0.1:9222/devtools/browser/abc", true, "127.0.0.1", 9222,
         "/devtools/browser/abc"},
        {"scheme_in_capitals", "WS://127.0.0.1:9222/devtools/browser/abc", true, "127.0.0.1", 9222,
         "/devtools/browser/abc"},
        {"host_alone", "ws://example.org", true, "example.org", 80, "/"},
        {"secure_host_alone", "wss://example.org", true, "example.org", 443, "/"},
        {"query_kept", "ws://h:1/p?q=1#f", true, "h", 1, "/p?q=1#f"},
        {"port_not_a_number", "ws://h:abc/p", true, "h", 80, "/p"},
        {"port_zero", "wss://h:0/p", true, "h", 443, "/p"},
        {"port_too_large", "ws://h:65536/p", true, "h", 80, "/p"},
        {"port_highest", "ws://h:65535/", true, "h", 65535, "/"},
        {"empty_host", "ws://:9222/devtools", false, "", 9222, "/devtools"},
        {"no_scheme", "127.0.0.1:9222/x/y", true, "127.0.0.1", 9222, "/x/y"},
        {"other_scheme_kept", "http://h/p", true, "http", 80, "//h/p"},
        {"empty", "", false, "", 80, "/"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Stale starting values show that all three outputs are written even when the result is
        // false.
        QString host = "stale", path = "stale";
        quint16 port = 1;
        EXPECT_EQ(ParseWsUrl(QString::fromUtf8(c.url), host, port, path), c.ok);
        EXPECT_EQ(host, QString::fromUtf8(c.host));
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(path, QString::fromUtf8(c.path));
    }
}

TEST(WsTransport, HandshakeSendsNoOriginAndFramesAreMasked)
{
    FakeWsPeer peer;
    TDevToolsConnection conn;
    std::promise<Frame> got;
    ConnectTo(peer, conn, [&](FakeWsPeer::Conn &c) {
        Frame f;
        c.ReadFrame(&f);
        got.set_value(f);
        c.SendFrame(kText, "{\"id\":1,\"result\":{}}");
    });
    // The characters outside ASCII take three bytes each in UTF-8, so a frame length counted in
    // characters would cut the payload short.
    WS_Send(conn, QString::fromUtf8("{\"id\":1,\"method\":\"Browser.getVersion\",\"params\":{\"x\":\"日本\"}}"));
    EXPECT_EQ(WS_Recv(conn), "{\"id\":1,\"result\":{}}");
    const Frame sent = got.get_future().get();
    EXPECT_TRUE(sent.masked);
    EXPECT_TRUE(sent.fin);
    EXPECT_EQ(sent.opcode, kText);
    EXPECT_EQ(sent.payload, "{\"id\":1,\"method\":\"Browser.getVersion\",\"params\":{\"x\":\"日本\"}}");
    WS_Close(conn);
    // The peer is joined before its request is read, so the script has finished by then.
    peer.Join();

    const std::string &req = peer.request();
    // rfind from position 0 can match at the very start alone, which makes it a prefix test.
    EXPECT_EQ(req.rfind("GET /devtools/browser/fake HTTP/1.1\r\n", 0), 0u) << req;
    EXPECT_NE(req.find("\r\nHost: 127.0.0.1:" + std::to_string(peer.port()) + "\r\n"), std::string::npos) << req;
    EXPECT_NE(req.find("\r\nSec-WebSocket-Version: 13\r\n"), std::string::npos) << req;
    EXPECT_EQ(req.find("Origin:"), std::string::npos) << "the browser refuses upgrades with an Origin: " << req;
    // Header names ignore case but find does not, hence the second spelling.
    EXPECT_EQ(req.find("origin:"), std::string::npos) << req;
    EXPECT_FALSE(conn.Channel);
}

TEST(WsTransport, MessagesOfEveryLengthEncodingCrossBothWays)
{
    // The sizes sit on both sides of the length encodings' borders, 125/126 and 65535/65536, and
    // of 8 KiB. The last is odd, so reading it in blocks of an even size leaves a remainder.
    const size_t sizes[] = {1, 125, 126, 8192, 8193, 65535, 65536, 70000, 3 * 1024 * 1024 + 7};
    FakeWsPeer peer;
    TDevToolsConnection conn;
    ConnectTo(peer, conn, [&](FakeWsPeer::Conn &c) {
        for (size_t i = 0; i < std::size(sizes); ++i) {
            Frame f;
            if (!c.ReadFrame(&f) || !f.masked)
                return;
            c.SendFrame(kText, f.payload); // echoed unmasked, in one frame
        }
    });
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        std::string text(size, 'a');
        // A capital every 97 bytes, cycling through the alphabet, makes a shifted or swapped block
        // visible: index 0 holds A, 97 holds B, and A returns at 2522.
        for (size_t i = 0; i < size; i += 97)
            text[i] = static_cast<char>('A' + (i / 97) % 26);
        WS_Send(conn, QString::fromStdString(text));
        EXPECT_EQ(WS_Recv(conn).toStdString(), text);
    }
    WS_Close(conn);
}

TEST(WsTransport, FragmentsWithAPingBetweenThemMakeOneMessage)
{
    FakeWsPeer peer;
    TDevToolsConnection conn;
    const std::string a(9000, 'a'), b = "日本語", c3(5000, 'c');
    std::promise<Frame> pong;
    ConnectTo(peer, conn, [&](FakeWsPeer::Conn &c) {
        c.SendFrame(kText, a, false);
        c.SendFrame(kPing, "are you there");
        // The last fragment only follows once the pong came, while the client waits inside the message.
        Frame f;
        // This read holds the script back until the client has answered the ping, which it must do
        // from inside its receive.
        c.ReadFrame(&f);
        pong.set_value(f);
        c.SendFrame(kCont, b, false);
        c.SendFrame(kCont, c3, true);
        c.SendFrame(kText, "next");
    });
    // One receive returns the three fragments joined, with nothing of the ping's payload between
    // them.
    EXPECT_EQ(WS_Recv(conn), QString::fromStdString(a + b + c3));
    const Frame f = pong.get_future().get();
    EXPECT_EQ(f.opcode, kPong);
    EXPECT_TRUE(f.masked);
    EXPECT_EQ(f.payload, "are you there");
    // The final fragment must also end the message state, or this text would count as a new
    // message inside the old one.
    EXPECT_EQ(WS_Recv(conn), "next");
    WS_Close(conn);
}

// Every way the peer ends or breaks the stream gives an empty text, never an exception, and the
// client answers a protocol fault with the matching close status.
TEST(WsTransport, EndsAndFaultsGiveAnEmptyText)
{
    struct Case {
        const char *name;
        std::function<void(FakeWsPeer::Conn &)> act;
        // The row's maxMessageBytes; 1 << 20 is far above what those rows send, so that the size
        // limit cannot be what ends them.
        size_t cap;
        const char *reason;    // part of WS_LastError
        int clientCloseStatus; // the status of the close frame the client sends back; 0: none expected
    };
    const Case cases[] = {
        {"close_frame", [](FakeWsPeer::Conn &c) { c.SendFrame(kClose, CloseStatus(1001)); }, 1 << 20,
         "closed the connection (status 1001)", 1001},
        {"close_before_last_fragment",
         [](FakeWsPeer::Conn &c) {
             c.SendFrame(kText, std::string(9000, 'x'), false);
             c.SendFrame(kClose, CloseStatus(1000));
         },
         1 << 20, "before the last fragment", 1000},
        {"end_of_stream", [](FakeWsPeer::Conn &c) { c.CloseSocket(); }, 1 << 20, "the connection ended", 0},
        {"end_of_stream_inside_a_frame",
         [](FakeWsPeer::Conn &c) {
             // 0x81 is a final text frame and 0x7e (126) announces a two-byte length, here 0x1000
             // = 4096, of which nine bytes follow. The explicit count of 4 keeps the header's last
             // byte, a NUL that would otherwise end the string.
             c.SendRaw(std::string("\x81\x7e\x10\x00", 4) + "only part");
             c.CloseSocket();
         },
         1 << 20, "inside a message", 0},
        {"masked_server_frame", [](FakeWsPeer::Conn &c) { c.SendFrame(kText, "hidden", true, true); }, 1 << 20,
         "masked frame", 1002},
        {"oversized_in_one_frame", [](FakeWsPeer::Conn &c) { c.SendFrame(kText, std::string(1001, 'x')); }, 1000,
         "exceeds 1000 bytes", 1009},
        {"oversized_across_fragments",
         [](FakeWsPeer::Conn &c) {
             // Each fragment fits under 1000 on its own; it is the sum, 1200, that must be
             // refused.
             c.SendFrame(kText, std::string(600, 'x'), false);
             c.SendFrame(kCont, std::string(600, 'x'), true);
         },
         1000, "exceeds 1000 bytes", 1009},
        {"reserved_bits", [](FakeWsPeer::Conn &c) { c.SendRaw(std::string("\xC1\x02hi", 4)); }, 1 << 20,
         "reserved bits", 1002},
        {"continuation_without_message", [](FakeWsPeer::Conn &c) { c.SendFrame(kCont, "x"); }, 1 << 20, "continuation",
         1002},
        {"fragmented_ping", [](FakeWsPeer::Conn &c) { c.SendFrame(kPing, "x", false); }, 1 << 20, "control frame",
         1002},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        FakeWsPeer peer;
        TDevToolsConnection conn;
        std::promise<Frame> reply;
        ChannelOptions options;
        options.maxMessageBytes = tc.cap;
        ConnectTo(
            peer, conn,
            [&](FakeWsPeer::Conn &c) {
                tc.act(c);
                Frame f;
                // The promise is fulfilled on every path, so the test's get() cannot wait for
                // ever. Rows with status 0 have closed the socket and skip the read.
                reply.set_value(tc.clientCloseStatus && c.ReadFrame(&f) ? f : Frame{});
            },
            options);
        QString text = "stale";
        EXPECT_NO_THROW(text = WS_Recv(conn));
        EXPECT_TRUE(text.isEmpty());
        EXPECT_TRUE(WS_LastError(conn).contains(QLatin1String(tc.reason))) << WS_LastError(conn).toStdString();
        EXPECT_TRUE(WS_Recv(conn).isEmpty()) << "a closed connection stays closed";
        EXPECT_THROW(WS_Send(conn, "after the end"), WsError);
        // Taken before WS_Close, so the close frame seen here is the one the receive sent in
        // answer and not one from closing the connection.
        const Frame f = reply.get_future().get();
        if (tc.clientCloseStatus) {
            EXPECT_EQ(f.opcode, kClose);
            EXPECT_EQ(StatusOf(f), tc.clientCloseStatus);
        }
        WS_Close(conn);
        // The script refers to this round's promise and row, so the peer has to finish before they
        // go out of scope.
        peer.Join();
    }
}

// The limit is inclusive and counts across fragments: 400 + 600 is exactly 1000 and passes.
TEST(WsTransport, MessageAtTheCapIsAccepted)
{
    FakeWsPeer peer;
    TDevToolsConnection conn;
    ChannelOptions options;
    options.maxMessageBytes = 1000;
    ConnectTo(
        peer, conn,
        [](FakeWsPeer::Conn &c) {
            c.SendFrame(kText, std::string(400, 'x'), false);
            c.SendFrame(kCont, std::string(600, 'y'), true);
        },
        options);
    EXPECT_EQ(WS_Recv(conn).size(), 1000);
    WS_Close(conn);
}

// A message that answers no command (an event, every bridge call of a page among them) may be no larger
// than the event limit: however its frames come, a longer one is dropped as it arrives, whatever its
// frames announce, and the connection goes on. A reply is held to the limit of all messages only.
TEST(WsTransport, EventsPastTheirLimitAreDroppedAsTheyArrive)
{
    const std::string event =
        R"({"method":"Runtime.bindingCalled","params":{"payload":")" + std::string(5000, 'p') + R"("}})";
    // As long as the event and well past 1024 bytes, but it carries an id, and that is what
    // exempts it.
    const std::string reply = R"({"id":7,"result":")" + std::string(5000, 'r') + R"("})";
    ChannelOptions options;
    options.maxEventBytes = 1024;
    FakeWsPeer peer;
    TDevToolsConnection conn;
    ConnectTo(
        peer, conn,
        [&](FakeWsPeer::Conn &c) {
            c.SendFrame(kText, event);
            // The first 600 bytes are still within the limit; the second fragment brings the total
            // to 3600 and crosses it. The ping and the last fragment then arrive while the message
            // is already being dropped.
            c.SendFrame(kText, event.substr(0, 600), false);
            c.SendFrame(kCont, event.substr(600, 3000), false);
            c.SendFrame(kPing, "between");
            c.SendFrame(kCont, event.substr(3600), true);
            c.SendFrame(kText, reply);
            c.SendFrame(kText, std::string(1024, 'e'));
            c.SendFrame(kText, R"({"method":"next"})");
        },
        options);
    std::string message;
    for (const char *name : {"one_frame", "fragments_around_a_ping"}) {
        SCOPED_TRACE(name);
        // Asked of the channel itself, because the Dropped result cannot be seen in the text that
        // WS_Recv returns. On a drop, message holds the reason instead of the content.
        EXPECT_EQ(conn.Channel->Receive(&message, DeadlineIn(testsupport::kPatience)), CDPChannel::Recv::Dropped);
        EXPECT_NE(message.find("a message of 5"), std::string::npos) << message;
    }
    EXPECT_EQ(WS_Recv(conn).toStdString(), reply);
    EXPECT_EQ(WS_Recv(conn).size(), 1024); // at the limit
    // This arrives whole only if the drops consumed their frames to the last byte and left the
    // stream at a frame boundary.
    EXPECT_EQ(WS_Recv(conn), R"({"method":"next"})");
    WS_Close(conn);
    peer.Join();
}

TEST(WsTransport, HandshakeFailuresHaveTheirTexts)
{
    struct Case {
        const char *name;
        FakeWsPeer::Answer answer;
        const char *text;
    };
    // The answer holds the status sent, whether the accept value is wrong and whether the peer
    // closes without answering. An answer that does not fit and no answer at all have different
    // texts.
    const Case cases[] = {
        {"status_not_101", {403, false, false}, "WebSocket upgrade failed"},
        {"wrong_accept", {101, true, false}, "WebSocket upgrade failed"},
        {"closed_before_answer", {101, false, true}, "WebSocket HTTP handshake failed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeWsPeer peer;
        ASSERT_TRUE(peer.Start([](FakeWsPeer::Conn &) {}, c.answer));
        TDevToolsConnection conn;
        try {
            WS_Connect(conn, QString::fromStdString(peer.url()));
            ADD_FAILURE() << "connected";
        } catch (const WsError &e) {
            EXPECT_STREQ(e.what(), c.text) << e.detail();
        }
        // A failed connect must leave the record empty, as if it had never been tried.
        EXPECT_FALSE(conn.Channel);
        peer.Join();
    }

    TDevToolsConnection conn;
    // Nothing listens on this port, so the connect is refused at once instead of running into a
    // timeout.
    const int closedPort = testsupport::FreeLoopbackPort();
    try {
        WS_Connect(conn, QString("ws://127.0.0.1:%1/devtools/browser/x").arg(closedPort));
        ADD_FAILURE() << "connected to a closed port";
    } catch (const WsError &e) {
        EXPECT_STREQ(e.what(), "WebSocket HTTP handshake failed");
        // what() names the step that failed, in a fixed text; the cause from the system is in
        // detail().
        EXPECT_NE(e.detail().find("refused"), std::string::npos) << e.detail();
    }
    try {
        WS_Connect(conn, "ws://:9222/devtools/browser/x");
        ADD_FAILURE() << "connected without a host";
    } catch (const WsError &e) {
        EXPECT_STREQ(e.what(), "WS URL parse error");
    }
}

// A record that was never connected acts like a closed one: the send throws, the receive returns
// an empty text without blocking, and close and shutdown pass quietly.
TEST(WsTransport, EmptyRecordSendsNothingAndReceivesNothing)
{
    TDevToolsConnection conn;
    try {
        WS_Send(conn, "x");
        ADD_FAILURE() << "sent on an empty record";
    } catch (const WsError &e) {
        EXPECT_STREQ(e.what(), "WinHttpWebSocketSend failed");
    }
    EXPECT_TRUE(WS_Recv(conn).isEmpty());
    EXPECT_NO_THROW(WS_Close(conn));
    EXPECT_NO_THROW(WS_Shutdown(conn));
    EXPECT_FALSE(conn.Channel);
}

TEST(WsTransport, ShutdownReleasesABlockedReceive)
{
    FakeWsPeer peer;
    TDevToolsConnection conn;
    std::promise<Frame> closing;
    std::atomic<bool> over{false};
    ConnectTo(peer, conn, [&](FakeWsPeer::Conn &c) {
        // A silent peer: never answers, not even the close frame, and keeps its end open until the
        // test has seen the receive return, so that nothing but the shutdown can release it.
        Frame f;
        // If no frame comes, a default Frame is handed over, so that the test fails on the opcode
        // below instead of hanging on the future.
        closing.set_value(c.ReadFrame(&f) ? f : Frame{});
        c.Await([&] { return over.load(); });
    });
    std::atomic<bool> returned{false};
    QString got = "stale";
    std::thread reader([&] {
        got = WS_Recv(conn);
        // Set after got is written; the test reads got only after joining the thread, so the
        // string itself needs no lock.
        returned = true;
    });
    // Gives the reader time to enter the receive, so that the shutdown meets a blocked call and
    // not one yet to start.
    std::this_thread::sleep_for(200ms);
    ASSERT_FALSE(returned) << "the receive should block on a silent peer";
    WS_Shutdown(conn);
    EXPECT_TRUE(testsupport::WaitUntil([&] { return returned.load(); }, testsupport::kPatience, 5ms))
        << "the shutdown did not release the receive";
    // Set only after the wait: a peer that let go earlier could end the receive itself and hide a
    // shutdown that does not work.
    over = true;
    reader.join();
    EXPECT_TRUE(got.isEmpty());
    const Frame f = closing.get_future().get();
    EXPECT_EQ(f.opcode, kClose);
    // The shutdown says goodbye with 1000, a normal closure, although the peer never answers it.
    EXPECT_EQ(StatusOf(f), 1000);
    EXPECT_THROW(WS_Send(conn, "after shutdown"), WsError);
    WS_Close(conn);
    EXPECT_FALSE(conn.Channel);
}

TEST(WsTransport, SendsGoOnWhileAnotherThreadIsBlockedInReceive)
{
    // Four threads with 200 messages each share one connection without a lock of their own, so 800
    // echoes are due and the channel has to keep the sends apart.
    constexpr int kSenders = 4, kPerSender = 200;
    FakeWsPeer peer;
    TDevToolsConnection conn;
    ConnectTo(peer, conn, [&](FakeWsPeer::Conn &c) {
        for (int i = 0; i < kSenders * kPerSender; ++i) {
            Frame f;
            if (!c.ReadFrame(&f) || !f.masked || f.opcode != kText)
                return;
            c.SendFrame(kText, "echo:" + f.payload);
        }
    });
    std::vector<std::string> received;
    std::thread reader([&] {
        for (int i = 0; i < kSenders * kPerSender; ++i) {
            const QString m = WS_Recv(conn);
            // An empty text means the connection ended; leaving here lets the join return and the
            // count below report the loss.
            if (m.isEmpty())
                return;
            received.push_back(m.toStdString());
        }
    });
    std::vector<std::thread> senders;
    // s is captured by value because the loop changes it while the threads run.
    for (int s = 0; s < kSenders; ++s)
        senders.emplace_back([&, s] {
            for (int i = 0; i < kPerSender; ++i)
                WS_Send(conn, QString("{\"sender\":%1,\"n\":%2}").arg(s).arg(i));
        });
    for (auto &t : senders)
        t.join();
    reader.join();
    ASSERT_EQ(received.size(), size_t{kSenders * kPerSender});
    // Frames never interleave, and each sender's messages keep their order.
    std::vector<int> next(kSenders, 0);
    for (const std::string &m : received) {
        int s = -1, n = -1;
        // Both numbers must parse, so an echo of frames mixed into each other fails here.
        ASSERT_EQ(std::sscanf(m.c_str(), "echo:{\"sender\":%d,\"n\":%d}", &s, &n), 2) << m;
        // The sender number is checked before it is used as an index into next.
        ASSERT_GE(s, 0);
        ASSERT_LT(s, kSenders);
        // Messages of different senders may arrive in any mix, but each sender's n must count 0,
        // 1, 2 and so on. Together with the total of 800, this rules out lost and doubled
        // messages.
        EXPECT_EQ(n, next[static_cast<size_t>(s)]++);
    }
    WS_Close(conn);
}

TEST(WsTransport, TimedReceiveKeepsAPartialMessage)
{
    FakeWsPeer peer;
    TDevToolsConnection conn;
    std::promise<void> goOn;
    // Fetched once, before the script starts, because a promise gives out its future a single time
    // and the script polls it repeatedly.
    auto goOnFuture = goOn.get_future();
    // The body is 20030 bytes, 0x4E3E, so the length bytes below are 4E 3E. It must stay between
    // 126 and 65535 to suit the hand-made two-byte length.
    const std::string body = R"({"id":7,"result":{"value":")" + std::string(20000, 'v') + R"("}})";
    ConnectTo(peer, conn, [&](FakeWsPeer::Conn &c) {
        std::string frame = "\x81\x7e";
        frame.push_back(static_cast<char>(body.size() >> 8));
        frame.push_back(static_cast<char>(body.size() & 0xFF));
        frame += body;
        // Past the 4 header bytes this leaves 2996 of the payload with the client when its wait
        // runs out, and 17034 still to come.
        c.SendRaw(frame.substr(0, 3000)); // header and the start of the payload
        if (c.Await([&] { return goOnFuture.wait_for(0s) == std::future_status::ready; }))
            c.SendRaw(frame.substr(3000));
    });
    QString text;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WS_RecvWithin(conn, 150ms, text), WsRecvResult::TimedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
    // The part already read stays with the connection and is not handed out as a message.
    EXPECT_TRUE(text.isEmpty());
    goOn.set_value();
    // The second call goes on where the first stopped. Had the first part been thrown away, the
    // rest of the payload would be read as a frame header.
    EXPECT_EQ(WS_RecvWithin(conn, testsupport::kPatience, text), WsRecvResult::Message);
    EXPECT_EQ(text.toStdString(), body);
    WS_Close(conn);
}

TEST(WsTransport, SecureConnectionVerifiesTheCertificate)
{
    testsupport::TempDir dir("quorvel-wss");
    std::string cert, key;
    ASSERT_TRUE(testsupport::MakeLoopbackCertificate(dir.path(), &cert, &key));

    {
        FakeWsPeer peer;
        ASSERT_TRUE(peer.Start(
            [](FakeWsPeer::Conn &c) {
                Frame f;
                if (c.ReadFrame(&f))
                    c.SendFrame(kText, "tls:" + f.payload);
                c.SendFrame(kClose, CloseStatus(1000));
                // Waits for the client's answering close frame, so that the peer does not drop the
                // connection in the middle of the closing handshake.
                c.ReadFrame(&f);
            },
            {}, cert, key));
        TDevToolsConnection conn;
        ChannelOptions trusted;
        // The certificate was made for this test, so the client has to be told to trust it; the
        // second half leaves this out and must be refused.
        trusted.caFile = cert;
        WS_Connect(conn, QString::fromStdString(peer.url()), trusted);
        WS_Send(conn, "hello");
        EXPECT_EQ(WS_Recv(conn), "tls:hello");
        // The peer's close frame ends the secure connection with an empty text, just as on a plain
        // one.
        EXPECT_TRUE(WS_Recv(conn).isEmpty());
        WS_Close(conn);
        peer.Join();
    }
    {
        FakeWsPeer peer;
        ASSERT_TRUE(peer.Start([](FakeWsPeer::Conn &) {}, {}, cert, key));
        TDevToolsConnection conn;
        try {
            WS_Connect(conn, QString::fromStdString(peer.url()));
            ADD_FAILURE() << "an unknown certificate was accepted";
        } catch (const WsError &e) {
            EXPECT_STREQ(e.what(), "WebSocket HTTP handshake failed");
            // The step's text is the same as for a refused port, so the detail is what shows that
            // the certificate was the cause.
            EXPECT_NE(e.detail().find("certificate"), std::string::npos) << e.detail();
        }
        peer.Join();
    }
}
