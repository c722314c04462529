// The main window's registries: connected together, emptied together by the one reset.
#include "shell/main_window_wiring.h"

#include "cdp/cdp_commands.h"
#include "cdp/cdp_session.h"
#include "cdp/network_grid.h"
#include "platform/program_log.h"
#include "platform/string_grid.h"
#include "platform/window_messages.h"
#include "scripting/script_host.h"
#include "tests/scripting/test_host.h"
#include "tests/shell/shell_test_util.h"

#include <QObject>
#include <QString>

#include <gtest/gtest.h>

#include <vector>

using namespace shelltest;

namespace {

// What each registry hands back or calls, so that one check covers all of them.
struct Seen {
    std::vector<QString> status;
    std::vector<QString> memo;
    std::vector<QString> sent;
};

// Every registry as the modules see it: true where it reaches `wiring`'s entries.
struct Reach {
    bool receiver, statusSink, memoSink, hooks, grid, bridge, ai, sendTap;
};

// Pointers are compared with the fixture's own objects, so another owner's entries count as not
// reached. The two sinks and the tap are called instead, and count as reached when `seen` grew.
Reach Probe(QObject &receiver, TStringGrid &grid, ScriptHost &script, const QString &apiKey, Seen &seen)
{
    // `seen` keeps the lines of earlier probes, so only growth during this call counts: after one
    // connected probe the sizes start at 1, not 0.
    const size_t status = seen.status.size(), lines = seen.memo.size(), sent = seen.sent.size();
    AppendLog(QStringLiteral("probe"));
    AddMemo1Line(QStringLiteral("probe"));
    // Never opened, so the send is expected to throw; the exception is dropped because only the
    // tap's record matters here.
    TDevToolsConnection closed;
    try {
        CDP_Send(closed, QStringLiteral("probe")); // the tap sees it before the send fails
    } catch (const std::exception &) {}
    return {MainWindowReceiver() == &receiver,
            seen.status.size() > status,
            seen.memo.size() > lines,
            MainWindowHooks().StepBusy == &script.StepBusy,
            NetworkGrid() == &grid,
            BridgeHost().Script == &script,
            AiHost().ChatGPTApiKey == &apiKey,
            seen.sent.size() > sent};
}

// Each entry is checked on its own, so a registry that was forgotten in connecting or in resetting
// shows up by its own line.
void ExpectAll(const Reach &r, bool want)
{
    EXPECT_EQ(r.receiver, want);
    EXPECT_EQ(r.statusSink, want);
    EXPECT_EQ(r.memoSink, want);
    EXPECT_EQ(r.hooks, want);
    EXPECT_EQ(r.grid, want);
    EXPECT_EQ(r.bridge, want);
    EXPECT_EQ(r.ai, want);
    EXPECT_EQ(r.sendTap, want);
}

class MainWindowWiring : public testing::Test
{
protected:
    // Builds a fresh set on each call, always pointing at the same fixture members, so two owners
    // connected in turn look alike to Probe.
    WindowWiring Wiring()
    {
        WindowWiring w;
        w.Receiver = &receiver;
        w.StatusContext = &receiver;
        w.StatusSink = [this](const QString &text) { seen.status.push_back(text); };
        w.MemoSink = [this](const QString &line) { seen.memo.push_back(line); };
        w.Hooks.StepBusy = &script.StepBusy;
        w.NetworkGrid = &grid;
        w.Bridge.Script = &script;
        w.Ai.ChatGPTApiKey = &apiKey;
        w.SendTap = [this](const QString &text) { seen.sent.push_back(text); };
        return w;
    }
    Reach Now() { return Probe(receiver, grid, script, apiKey, seen); }

    // The wiring holds addresses of these members and its lambdas hold `this`. The owners are
    // locals of the test bodies, so they are gone before the fixture is.
    QObject receiver;
    TStringGrid grid;
    TestScriptHost script;
    QString apiKey;
    Seen seen;
};

TEST_F(MainWindowWiring, ConnectReachesEveryRegistryAndOneResetEmptiesThemAll)
{
    WindowWiringOwner owner;
    // Also shows that no earlier test in this process left its wiring behind.
    ExpectAll(Now(), false);
    owner.Connect(Wiring());
    EXPECT_TRUE(owner.Connected());
    ExpectAll(Now(), true);
    owner.Reset();
    EXPECT_FALSE(owner.Connected());
    ExpectAll(Now(), false);
    // Probe's false would also fit a pointer to something else; these three lines ask for null
    // itself.
    EXPECT_EQ(MainWindowReceiver(), nullptr);
    EXPECT_EQ(BridgeHost().Script, nullptr);
    EXPECT_EQ(AiHost().ChatGPTApiKey, nullptr);
}

TEST_F(MainWindowWiring, GoingOutOfScopeResets)
{
    {
        // No Reset is called here: the destructor alone has to empty the registries.
        WindowWiringOwner owner;
        owner.Connect(Wiring());
        ExpectAll(Now(), true);
    }
    ExpectAll(Now(), false);
}

TEST_F(MainWindowWiring, AnOwnerWithoutWiringLeavesAnothersInPlace)
{
    WindowWiringOwner owner;
    owner.Connect(Wiring());
    {
        // It never connected, so neither its Reset nor its destructor, both run while `owner` is
        // connected, may empty what `owner` set.
        WindowWiringOwner idle;
        idle.Reset();
    }
    ExpectAll(Now(), true);

    // Reset twice: the second finds nothing to do and must not disturb a later connection.
    owner.Reset();
    WindowWiringOwner next;
    next.Connect(Wiring());
    // `owner` gave up its connection before `next` made one, so this call must leave the entries
    // of `next` alone.
    owner.Reset();
    ExpectAll(Now(), true);
}

} // namespace
