// The page-target search and the attachment against a scripted DevTools peer that answers in the orders
// a browser may choose: replies that come after their read gave up, events before and after a reply, and
// a browser that never answers.
#include "cdp/cdp_commands.h"
#include "cdp/cdp_session.h"
#include "cdp/devtools_names.h"
#include "cdp/devtools_session.h"
#include "cdp/ws_transport.h"
#include "tests/cdp/cdpcore_fixture.h"
#include "tests/cdp/fake_ws_peer.h"

#include <gtest/gtest.h>

#include <optional>
#include <regex>

using namespace std::chrono_literals;

namespace {

constexpr uint8_t kTextFrame = 0x1;
// Each phase of the search: the rows that find the page only in a later phase need the ones before to
// run out, and that page's phase to hold every round trip it takes on a slow machine.
constexpr int kPhaseMs = 3000;

struct Command {
    std::string id;
    std::string method;
    std::string targetId;
};

Command Parse(const std::string &payload)
{
    static const std::regex id(R"(^\{"id":(\d+))");
    static const std::regex method(R"("method":"([^"]+)\")");
    static const std::regex target(R"("targetId":"([^"]+)\")");
    Command c;
    std::smatch m;
    if (std::regex_search(payload, m, id))
        c.id = m[1];
    if (std::regex_search(payload, m, method))
        c.method = m[1];
    if (std::regex_search(payload, m, target))
        c.targetId = m[1];
    return c;
}

std::string Targets(const std::string &pageId)
{
    std::string infos = R"({"targetId":"SW1","type":"service_worker","url":"https://a/sw.js"})";
    if (!pageId.empty())
        infos += R"(,{"targetId":")" + pageId + R"(","type":"page","url":"about:blank"})";
    return R"({"targetInfos":[)" + infos + "]}";
}

std::string Created(const std::string &targetId, const std::string &type)
{
    return R"({"method":"Target.targetCreated","params":{"targetInfo":{"targetId":")" + targetId + R"(","type":")" +
        type + R"(","title":"","url":"about:blank","attached":false}}})";
}

enum class Discover { Never, EventFirst, ReplyFirst };

struct Row {
    const char *name;
    bool pageAtStart;     // Target.getTargets lists the page from the first poll on
    bool pageAfterCreate; // ... only once Target.createTarget has been received
    bool lateFirstPoll;   // the first poll is answered only after the next command has come
    Discover discover;    // how Target.setDiscoverTargets is answered
    bool silent;          // nothing is ever answered
    QString wantTarget;
    // Whether a reply comes after its poll's phase ran out: always when the row holds one back; possibly
    // when a phase runs out with a poll in flight, which a slow machine makes happen; else never.
    enum class Late { Never, Possibly, Always } late;
};

// Answers like a browser would, in the row's order, until the client closes.
void Serve(const Row &row, FakeWsPeer::Conn &conn)
{
    const auto reply = [&](const std::string &id, const std::string &result) {
        conn.SendFrame(kTextFrame, R"({"id":)" + id + R"(,"result":)" + result + "}");
    };
    bool created = false;
    bool heldOnce = false;
    std::optional<std::string> held; // the id of a poll whose answer is still due
    FakeWsPeer::Frame f;
    while (conn.ReadFrame(&f) && f.opcode != 0x8) {
        if (row.silent)
            continue;
        const Command c = Parse(f.payload);
        if (held) {
            reply(*held, Targets("STALE"));
            held.reset();
        }
        if (c.method == "Target.getTargets") {
            if (row.lateFirstPoll && !heldOnce) {
                heldOnce = true;
                held = c.id;
                continue;
            }
            reply(c.id, Targets(row.pageAtStart || (row.pageAfterCreate && created) ? "PAGE" : ""));
        } else if (c.method == "Target.createTarget") {
            created = true;
            reply(c.id, R"({"targetId":"PAGE"})");
        } else if (c.method == "Target.setDiscoverTargets") {
            if (row.discover == Discover::ReplyFirst)
                reply(c.id, "{}");
            if (row.discover != Discover::Never) {
                conn.SendFrame(kTextFrame, Created("FRAME1", "iframe"));
                conn.SendFrame(kTextFrame, Created("PAGE", "page"));
            }
            if (row.discover == Discover::EventFirst)
                reply(c.id, "{}");
        } else if (c.method == "Target.attachToTarget") {
            reply(c.id, R"({"sessionId":"SESSION-)" + c.targetId + R"("})");
        }
    }
}

} // namespace

TEST(CDPStartSequence, FindsThePageAndAttachesWhateverTheOrderOfAnswers)
{
    const Row rows[] = {
        {"page_in_first_reply", true, false, false, Discover::Never, false, "PAGE", Row::Late::Never},
        {"empty_until_createTarget", false, true, false, Discover::Never, false, "PAGE", Row::Late::Possibly},
        {"last_poll_reply_after_its_phase", false, true, true, Discover::Never, false, "PAGE", Row::Late::Always},
        {"event_before_reply_in_discovery", false, false, false, Discover::EventFirst, false, "PAGE",
         Row::Late::Possibly},
        {"reply_before_event_in_discovery", false, false, false, Discover::ReplyFirst, false, "PAGE",
         Row::Late::Possibly},
        {"nothing_ever", false, false, false, Discover::Never, true, "", Row::Late::Never},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        MessageSink sink;
        LogCapture log;
        FakeWsPeer peer;
        ASSERT_TRUE(peer.Start([&](FakeWsPeer::Conn &conn) { Serve(row, conn); }));
        WS_Connect(g_CDPConn, QString::fromStdString(peer.url()));

        // A row that is never late has its phases run out only when a reply is held back or never comes:
        // else a slow machine could end a phase with an answer on its way, which would be late.
        const bool neverLate = row.late == Row::Late::Never && !row.silent;
        QString target, session;
        try {
            target = FindOrCreatePageTarget(g_CDPConn, QString(), neverLate ? testsupport::kPatienceMs : kPhaseMs);
            if (!target.isEmpty())
                session = AttachToTarget(g_CDPConn, target);
        } catch (const std::exception &e) {
            ADD_FAILURE() << e.what();
        }
        EXPECT_EQ(target, row.wantTarget);
        EXPECT_EQ(session, row.wantTarget.isEmpty() ? QString() : "SESSION-" + row.wantTarget);
        if (row.late != Row::Late::Possibly) {
            EXPECT_EQ(log.Saw("late reply to id="), row.late == Row::Late::Always);
        }
        if (row.discover != Discover::Never) {
            // The events the search looked at still reach the window, in order.
            const auto events = [&] { return sink.messages.filter("Target.targetCreated"); };
            EXPECT_TRUE(PumpUntil([&] { return events().size() >= 2; }));
            ASSERT_EQ(events().size(), 2);
            EXPECT_TRUE(events()[0].contains("FRAME1"));
            EXPECT_TRUE(events()[1].contains(R"("targetId":"PAGE")"));
        }
        DevTools().Reset();
        peer.Join();
    }
}
