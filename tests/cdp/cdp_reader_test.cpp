// The reads of the DevTools connection against a scripted peer, for what a browser does not do on
// demand: an error without an id, a peer that falls silent or drops the connection, a close frame that
// is never answered.
#include "cdp/cdp_commands.h"
#include "cdp/cdp_eval.h"
#include "cdp/cdp_reader_thread.h"
#include "cdp/cdp_reply_router.h"
#include "cdp/devtools_names.h"
#include "cdp/devtools_session.h"
#include "cdp/ws_transport.h"
#include "tests/cdp/cdpcore_fixture.h"
#include "tests/cdp/fake_ws_peer.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>

using namespace std::chrono_literals;

namespace {

constexpr uint8_t kText = 0x1;

void Connect(FakeWsPeer &peer, FakeWsPeer::Script script)
{
    ASSERT_TRUE(peer.Start(std::move(script)));
    WS_Connect(g_CDPConn, QString::fromStdString(peer.url()));
    ASSERT_TRUE(g_CDPConn.Channel);
}

// Waits for the client's close frame (or the end of the stream), so the peer outlives the test's reads.
void AwaitClose(FakeWsPeer::Conn &c)
{
    FakeWsPeer::Frame f;
    while (c.ReadFrame(&f) && f.opcode != 0x8) {}
}

} // namespace

TEST(CDPReplyRead, StartupReadTakesTheFirstReplyOrAnErrorWithoutId)
{
    struct Case {
        const char *name;
        std::vector<std::string> peerSends;
        bool dropAfter;
        QString want;
    };
    const Case cases[] = {
        {"event_skipped_reply_taken",
         {R"({"method":"Target.targetCreated","params":{}})", R"({"id":1,"result":{"product":"x"}})"},
         false,
         R"({"id":1,"result":{"product":"x"}})"},
        // A command the browser could not read is answered without an id; nothing else follows.
        {"error_without_id_ends_the_read",
         {R"({"method":"Target.targetCreated","params":{}})", R"({"error":{"code":-32700,"message":"JSON: invalid"}})"},
         false,
         R"({"error":{"code":-32700,"message":"JSON: invalid"}})"},
        {"connection_dropped", {R"({"method":"Target.targetCreated","params":{}})"}, true, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeWsPeer peer;
        Connect(peer, [&](FakeWsPeer::Conn &conn) {
            FakeWsPeer::Frame f;
            if (!conn.ReadFrame(&f))
                return;
            for (const std::string &m : c.peerSends)
                conn.SendFrame(kText, m);
            if (c.dropAfter)
                conn.CloseSocket();
            else
                AwaitClose(conn);
        });
        // The read may wait as long as the test does: only the answer or the drop can end it, and a
        // read that ran out of time says so in the log.
        LogCapture log;
        EXPECT_EQ(
            CDP_SendAndReadReply(g_CDPConn, R"({"id":1,"method":"Browser.getVersion"})", 1, testsupport::kPatience),
            c.want);
        EXPECT_FALSE(log.Saw("CDP_SendAndReadReply: no reply to id=1")) << log.lines.join('\n').toStdString();
        DevTools().Reset();
    }
}

TEST(CDPReader, PostsInOrderHandsRepliesToWaitersAndReportsTheDrop)
{
    MessageSink sink;
    LogCapture log;
    std::atomic<bool> waiterReady{false};
    std::atomic<bool> dropNow{false};
    FakeWsPeer peer;
    Connect(peer, [&](FakeWsPeer::Conn &conn) {
        conn.SendFrame(kText, R"({"method":"A"})");
        conn.SendFrame(kText, R"({"method":"B"})");
        conn.SendFrame(kText, R"({"id":7001,"result":{"late":"nobody waits"}})");
        if (!conn.Await([&] { return waiterReady.load(); }))
            return;
        conn.SendFrame(kText, R"({"id":7002,"result":{"for":"the waiter"}})");
        conn.SendFrame(kText, R"({"method":"C"})");
        conn.Await([&] { return dropNow.load(); });
        conn.CloseSocket();
    });
    CDPReplyRouter::Waiter waiter(DevTools().Replies, 7002);
    StartCDPReaderThread();
    StartCDPReaderThread(); // a second start does nothing
    waiterReady = true;
    QString reply;
    EXPECT_EQ(waiter.Wait(testsupport::kPatience, &reply), CDPReplyRouter::Outcome::Reply);
    EXPECT_EQ(reply, R"({"id":7002,"result":{"for":"the waiter"}})");
    ASSERT_TRUE(PumpUntil([&] { return sink.messages.size() >= 4; }));
    EXPECT_EQ(sink.messages,
              QStringList({R"({"method":"A"})", R"({"method":"B"})", R"({"id":7001,"result":{"late":"nobody waits"}})",
                           R"({"method":"C"})"}));

    // The browser goes away: the window hears of it and whoever waits is released (as long as the
    // test waits, nothing else could end the wait with Closed).
    CDPReplyRouter::Waiter stranded(DevTools().Replies, 7003);
    dropNow = true;
    EXPECT_EQ(stranded.Wait(testsupport::kPatience, nullptr), CDPReplyRouter::Outcome::Closed);
    EXPECT_TRUE(PumpUntil([&] { return sink.disconnects == 1; }));
    EXPECT_TRUE(log.Saw("TCDPReaderThread WS_Recv returned, len=0", testsupport::kPatience));
    EXPECT_TRUE(log.Saw(QString::fromUtf8("TCDPReaderThread: empty msg \u2192 break"), testsupport::kPatience));
    // The reader logs its end after it has told the window: wait for the line, as for the others.
    EXPECT_TRUE(log.Saw("TCDPReaderThread Execute: end", testsupport::kPatience));
    // An evaluation on the dead connection fails at the send instead of hanging.
    EXPECT_THROW(EvalJS(g_CDPConn, "S", "1"), WsError);
    StopCDPReaderThread();
    StopCDPReaderThread(); // nothing left to stop
    DevTools().Reset();
    EXPECT_EQ(sink.disconnects, 1);
}

// A caller that waits for its own reply handles the window's events meanwhile, in the order they came:
// what its reply depends on (as a bridge call that a step's promise awaits) is answered inside the wait.
// Its time limit holds, and the end of the connection ends the wait.
TEST(CDPReader, AWaitingCallerHandlesTheEventsItsReplyDependsOn)
{
    MessageSink sink;
    // The window answers B, as it answers a bridge call.
    sink.onMessage = [](const QString &text) {
        if (text == R"({"method":"B"})")
            CDP_Send(g_CDPConn, R"({"id":7200,"method":"Answer"})");
    };
    LogCapture log;
    FakeWsPeer peer;
    Connect(peer, [&](FakeWsPeer::Conn &conn) {
        FakeWsPeer::Frame f;
        conn.SendFrame(kText, R"({"method":"A"})");
        if (!conn.ReadFrame(&f)) // the command 7100
            return;
        conn.SendFrame(kText, R"({"method":"B"})");
        // The reply comes only once the window has answered B.
        if (!conn.ReadFrame(&f) || f.payload.find("\"id\":7200") == std::string::npos)
            return;
        conn.SendFrame(kText, R"({"id":7100,"result":{"n":1}})");
        conn.SendFrame(kText, R"({"method":"C"})");
        if (!conn.ReadFrame(&f)) // the command 7101, never answered
            return;
        conn.SendFrame(kText, R"({"method":"D"})");
        if (!conn.ReadFrame(&f)) // the command 7102: the browser goes away instead
            return;
        conn.CloseSocket();
    });
    StartCDPReaderThread();
    ASSERT_TRUE(PumpUntil([&] { return sink.messages.size() == 1; })); // A, through the reader
    const auto command = [](int id) {
        auto waiter = std::make_unique<CDPReplyRouter::Waiter>(DevTools().Replies, id);
        CDP_Send(g_CDPConn, "{\"id\":" + QString::number(id) + ",\"method\":\"M\"}");
        return waiter;
    };

    auto waiter = command(7100);
    EXPECT_EQ(AwaitOwnReply(g_CDPConn, *waiter, testsupport::kPatience, "M"), R"({"id":7100,"result":{"n":1}})")
        << log.lines.join('\n').toStdString();
    ASSERT_TRUE(PumpUntil([&] { return sink.messages.size() == 3; }));
    EXPECT_EQ(sink.messages, QStringList({R"({"method":"A"})", R"({"method":"B"})", R"({"method":"C"})"}));

    waiter = command(7101);
    EXPECT_THROW(AwaitOwnReply(g_CDPConn, *waiter, 300ms, "M"), std::runtime_error);
    EXPECT_TRUE(log.Saw("M timeout: no reply to id=7101 within 300 ms"));
    ASSERT_TRUE(PumpUntil([&] { return sink.messages.size() == 4; }));
    EXPECT_EQ(sink.messages.last(), R"({"method":"D"})");

    waiter = command(7102);
    EXPECT_EQ(AwaitOwnReply(g_CDPConn, *waiter, testsupport::kPatience, "M"), QString());
    EXPECT_TRUE(log.Saw("M: connection closed before the reply to id=7102"));
    EXPECT_TRUE(PumpUntil([&] { return sink.disconnects == 1; }));
    EXPECT_TRUE(log.Saw("TCDPReaderThread Execute: end", testsupport::kPatience));
    waiter.reset();
    StopCDPReaderThread();
    DevTools().Reset();
    EXPECT_EQ(sink.messages.size(), 4);
    EXPECT_EQ(sink.disconnects, 1);
}

// A command that waits for its reply gets it one way, whichever call sends it: the reader hands the
// reply to the caller registered for it, and the window never sees it.
TEST(CDPReader, EveryWaitingCommandGetsItsReplyHandedOverByTheReader)
{
    struct Case {
        const char *name;
        int id;
        std::function<QString(const QString &, int)> sendAndWait;
    };
    const Case cases[] = {
        {"CDP_SendAndWait", 7300,
         [](const QString &command, int id) {
             return CDP_SendAndWait(g_CDPConn, command, id, testsupport::kPatienceMs);
         }},
        {"AwaitOwnReply", 7301,
         [](const QString &command, int id) {
             CDPReplyRouter::Waiter waiter(g_PendingCDP, id);
             CDP_Send(g_CDPConn, command);
             return AwaitOwnReply(g_CDPConn, waiter, testsupport::kPatience, "M");
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MessageSink sink;
        LogCapture log;
        FakeWsPeer peer;
        const std::string reply = "{\"id\":" + std::to_string(c.id) + ",\"result\":{\"n\":1}}";
        Connect(peer, [&](FakeWsPeer::Conn &conn) {
            FakeWsPeer::Frame f;
            if (!conn.ReadFrame(&f))
                return;
            conn.SendFrame(kText, R"({"method":"A"})");
            conn.SendFrame(kText, reply);
            AwaitClose(conn);
        });
        StartCDPReaderThread();
        const QString command = "{\"id\":" + QString::number(c.id) + ",\"method\":\"M\"}";
        EXPECT_EQ(c.sendAndWait(command, c.id), QString::fromStdString(reply)) << log.lines.join('\n').toStdString();
        ASSERT_TRUE(PumpUntil([&] { return !sink.messages.isEmpty(); }));
        EXPECT_EQ(sink.messages, QStringList({R"({"method":"A"})"}));
        EXPECT_EQ(g_PendingCDP.waiting(), 0u);
        StopCDPReaderThread();
        DevTools().Reset();
    }
}

// A reply that comes after its caller's limit is late, also when the caller could not look sooner
// because work inside its wait held it (a bridge call's download, which ends only once the wait it runs
// in is overdue, and whose answer lets the page send the reply): the step's time was up.
TEST(CDPReader, AReplyAfterTheLimitIsLateThoughWorkInsideTheWaitHeldIt)
{
    struct Case {
        const char *name;
        int id;
        std::function<bool(const QString &, int)> timesOut; // sends, waits kLimit, true when it timed out
    };
    // Long enough that event B, which the peer sends at once, is handled inside the caller's wait on a
    // loaded machine too: the test is of work that holds the wait past its limit, not of a late event.
    static constexpr std::chrono::milliseconds kLimit{3000};
    const Case cases[] = {
        {"CDP_SendAndWait", 7400,
         [](const QString &command, int id) {
             return CDP_SendAndWait(g_CDPConn, command, id, static_cast<int>(kLimit.count())) == kCDPTimeoutReply;
         }},
        {"AwaitOwnReply", 7401,
         [](const QString &command, int id) {
             CDPReplyRouter::Waiter waiter(g_PendingCDP, id);
             CDP_Send(g_CDPConn, command);
             try {
                 AwaitOwnReply(g_CDPConn, waiter, kLimit, "M");
             } catch (const std::runtime_error &e) {
                 return QString::fromUtf8(e.what()).contains("M timeout: no reply to id=" + QString::number(id));
             }
             return false;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MessageSink sink;
        LogCapture log;
        // Work that the window starts for event B inside the caller's wait: it runs until that wait is
        // overdue, then answers; the peer sends the caller's reply only then, and C after it, so once C is
        // here the reply has been handed over, after the limit.
        bool heldPastTheLimit = false;
        sink.onMessage = [&](const QString &text) {
            if (text != R"({"method":"B"})")
                return;
            heldPastTheLimit = WaitHandlingEvents([] { return EnclosingWaitOverdue(); }, testsupport::kPatience);
            CDP_Send(g_CDPConn, R"({"id":7499,"method":"Answer"})");
            WaitHandlingEvents([&] { return sink.messages.contains(R"({"method":"C"})"); }, testsupport::kPatience);
        };
        FakeWsPeer peer;
        const std::string reply = "{\"id\":" + std::to_string(c.id) + ",\"result\":{\"n\":1}}";
        Connect(peer, [&](FakeWsPeer::Conn &conn) {
            FakeWsPeer::Frame f;
            if (!conn.ReadFrame(&f)) // the caller's command
                return;
            conn.SendFrame(kText, R"({"method":"B"})");
            if (!conn.ReadFrame(&f) || f.payload.find("\"id\":7499") == std::string::npos)
                return;
            conn.SendFrame(kText, reply);
            conn.SendFrame(kText, R"({"method":"C"})");
            AwaitClose(conn);
        });
        StartCDPReaderThread();
        EXPECT_TRUE(c.timesOut("{\"id\":" + QString::number(c.id) + ",\"method\":\"M\"}", c.id))
            << log.lines.join('\n').toStdString();
        EXPECT_TRUE(heldPastTheLimit);
        EXPECT_TRUE(sink.messages.contains(R"({"method":"C"})"));
        EXPECT_EQ(g_PendingCDP.waiting(), 0u);
        StopCDPReaderThread();
        DevTools().Reset();
    }
}

TEST(CDPReader, StopEndsTheReaderAlthoughThePeerNeverAnswersTheClose)
{
    MessageSink sink;
    FakeWsPeer peer;
    std::atomic<bool> over{false};
    Connect(peer, SilentPeer(over));
    StartCDPReaderThread();
    ASSERT_TRUE(CDPReaderRunning());
    // Stopping may wait as long as the test does: a reader that waited for the peer's answer to the
    // close would not end before `over`, and Stop would report it left unfinished.
    EXPECT_TRUE(g_CDPReader->Stop(testsupport::kPatience)) << "the reader waited for the silent peer";
    StopCDPReaderThread();
    EXPECT_FALSE(g_CDPReader);
    over = true;
    DevTools().Reset();
    QCoreApplication::processEvents();
    EXPECT_EQ(sink.disconnects, 0); // asked to stop: not a disconnect
}

TEST(CDPReader, PumpedWaitGivesTimeoutAndRemovesItsEntry)
{
    MessageSink sink;
    FakeWsPeer peer;
    std::atomic<bool> over{false};
    Connect(peer, SilentPeer(over));
    StartCDPReaderThread();
    const int id = NextCDPId();
    EXPECT_EQ(CDP_SendAndWait(g_CDPConn, "{\"id\":" + QString::number(id) + "}", id, 0), kCDPTimeoutReply);
    EXPECT_EQ(g_PendingCDP.waiting(), 0u);
    QElapsedTimer clock;
    clock.start();
    const int second = NextCDPId();
    EXPECT_EQ(CDP_SendAndWait(g_CDPConn, "{\"id\":" + QString::number(second) + "}", second, 300), kCDPTimeoutReply);
    EXPECT_GE(clock.elapsed(), 300);
    EXPECT_EQ(g_PendingCDP.waiting(), 0u);
    over = true;
    DevTools().Reset();
}

// A reader needs nothing but what it is given: its connection, its receiver and the route of one id
// registry and one reply router. The session's registry and router are left alone, so the reader can
// serve any connection, and a reader that reached for the session's would fail here.
TEST(CDPReader, RoutesThroughTheRegistryAndRouterItIsGiven)
{
    MessageSink sink;
    LogCapture log;
    CDPIdRegistry ids;
    CDPReplyRouter replies(ids);
    const int late = ids.NextCmdId();
    const int answered = ids.NextCmdId();
    ids.MarkLate(late);
    CDPReplyRouter::Waiter waiter(replies, answered);
    CDPReplyRouter::Waiter stranded(replies, answered + 1);
    std::atomic<bool> dropNow{false};
    FakeWsPeer peer;
    ASSERT_TRUE(peer.Start([&](FakeWsPeer::Conn &conn) {
        conn.SendFrame(kText, "{\"id\":" + std::to_string(late) + ",\"result\":{\"late\":true}}");
        conn.SendFrame(kText, "{\"id\":" + std::to_string(answered) + ",\"result\":{\"for\":\"the waiter\"}}");
        conn.SendFrame(kText, R"({"method":"A"})");
        conn.Await([&] { return dropNow.load(); });
        conn.CloseSocket();
    }));
    TDevToolsConnection conn;
    WS_Connect(conn, QString::fromStdString(peer.url()));
    ASSERT_TRUE(conn.Channel);
    const int sessionOutstanding = NextCDPId();

    TCDPReaderThread reader(conn, &sink, CDPMessageRoute{ids, replies});
    QString reply;
    EXPECT_EQ(waiter.Wait(testsupport::kPatience, &reply), CDPReplyRouter::Outcome::Reply);
    EXPECT_EQ(reply, "{\"id\":" + QString::number(answered) + ",\"result\":{\"for\":\"the waiter\"}}");
    ASSERT_TRUE(PumpUntil([&] { return !sink.messages.isEmpty(); }));
    EXPECT_EQ(sink.messages, QStringList({R"({"method":"A"})"}));
    EXPECT_TRUE(log.Saw("CDP: late reply to id=" + QString::number(late) + " dropped", testsupport::kPatience));
    EXPECT_FALSE(ids.IsReserved(late));
    EXPECT_FALSE(ids.IsReserved(answered));

    // The end of the connection releases this router's waiters and forgets this registry's
    // outstanding replies, and tells this receiver.
    const int outstanding = ids.NextCmdId();
    ASSERT_TRUE(ids.IsReserved(outstanding));
    dropNow = true;
    EXPECT_EQ(stranded.Wait(testsupport::kPatience, nullptr), CDPReplyRouter::Outcome::Closed);
    EXPECT_TRUE(PumpUntil([&] { return sink.disconnects == 1; }));
    EXPECT_TRUE(reader.Ended());
    EXPECT_FALSE(ids.IsReserved(outstanding));
    EXPECT_FALSE(DevTools().Replies.closed());
    EXPECT_TRUE(IsCDPIdReserved(sessionOutstanding));

    EXPECT_TRUE(reader.Stop(testsupport::kPatience));
    WS_Close(conn);
    DevTools().Reset();
}
