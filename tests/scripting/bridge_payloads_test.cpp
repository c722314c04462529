// The bridge pieces of the DevTools client that need no page: step payloads, bridge call parsing, and
// the bridge installation's bookkeeping when its send fails (no connection is open here).
#include "cdp/bridge_payloads.h"
#include "cdp/bridge_script.h"
#include "cdp/cdp_ids.h"
#include "cdp/devtools_names.h"
#include "cdp/devtools_session.h"
#include "cdp/ws_transport.h"
#include "platform/text_helpers.h"
#include "platform/window_messages.h"
#include "scripting/step_payloads.h"
#include "tests/cdp/cdpcore_fixture.h"
#include "tests/scripting/message_state.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

// Checks how a step payload ends the running step: the exact log, the busy flag, the wait timer
// and the message posted to the main window. Success and failure payloads end the step in the same
// way and differ only in the log.
TEST(BridgePayloads, StepPayloads)
{
    struct Case {
        const char *name;
        QString payload;
        bool timerRunning;
        QStringList wantLog;
        bool wantStepEnd;
    };
    // The type is matched with its letter case, so "StepDone" is unknown. A numeric message is
    // logged as its text, a missing one as nothing after the dash, and an object as type reads as
    // empty. Text that is not JSON, or whose root is an array, leaves only the payload line,
    // without an "unknown type" line.
    const Case cases[] = {
        {"step_done_stops_the_timer",
         R"({"type":"stepDone"})",
         true,
         {R"(nativeHost payload: {"type":"stepDone"})", "nativeHost: stepDone"},
         true},
        {"step_done_timer_already_off",
         R"({"type":"stepDone"})",
         false,
         {R"(nativeHost payload: {"type":"stepDone"})", "nativeHost: stepDone"},
         true},
        {"step_fail_with_message",
         R"({"type":"stepFail","message":"no button"})",
         true,
         {R"(nativeHost payload: {"type":"stepFail","message":"no button"})", "nativeHost: stepFail - no button"},
         true},
        {"step_fail_without_message",
         R"({"type":"stepFail"})",
         true,
         {R"(nativeHost payload: {"type":"stepFail"})", "nativeHost: stepFail - "},
         true},
        {"step_fail_numeric_message",
         R"({"type":"stepFail","message":404})",
         true,
         {R"(nativeHost payload: {"type":"stepFail","message":404})", "nativeHost: stepFail - 404"},
         true},
        {"other_letter_case",
         R"({"type":"StepDone"})",
         true,
         {R"(nativeHost payload: {"type":"StepDone"})", "nativeHost: unknown type = StepDone"},
         false},
        {"bridge_call_without_type",
         R"({"id":"k1","method":"SaveToPDF","params":{}})",
         true,
         {R"(nativeHost payload: {"id":"k1","method":"SaveToPDF","params":{}})", "nativeHost: unknown type = "},
         false},
        {"object_type",
         R"({"type":{"a":1}})",
         true,
         {R"(nativeHost payload: {"type":{"a":1}})", "nativeHost: unknown type = "},
         false},
        {"not_json", "stepDone", true, {"nativeHost payload: stepDone"}, false},
        {"array", R"([{"type":"stepDone"}])", true, {R"(nativeHost payload: [{"type":"stepDone"}])"}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MainWindowStandIn form;
        form.WaitTimerEnabled = c.timerRunning;
        MessageSink window;
        LogCapture log;
        HandleNativeHostPayload(c.payload);
        // The end of a step is announced by a posted message, which reaches the sink only once
        // posted events are delivered.
        QCoreApplication::sendPostedEvents();
        EXPECT_EQ(log.lines, c.wantLog);
        EXPECT_EQ(form.StepBusy.IsSet(), !c.wantStepEnd);
        EXPECT_EQ(form.WaitTimerEnabled, c.timerRunning && !c.wantStepEnd);
        // A timer that is already off is not stopped a second time, so the count stays 0 in that
        // case.
        EXPECT_EQ(form.timerStops, c.timerRunning && c.wantStepEnd ? 1 : 0);
        // The whole list is compared, so a second step-done message would fail as well as a
        // missing one.
        EXPECT_EQ(window.other, c.wantStepEnd ? std::vector<int>({WM_APP_STEP_DONE}) : std::vector<int>());
    }
}

// Checks the parsed form of a bridge call. The parameter text is kept for any kind of JSON value,
// while the parsed parameters are present only when that value is an object.
TEST(BridgePayloads, NativeCalls)
{
    struct Case {
        const char *name;
        QString payload;
        bool ok;
        QString id;
        QString method;
        bool hasParams;
        QString paramsText;
    };
    // A numeric id is read as text, and absent parameters give the text "{}". Spaces between
    // tokens are dropped, but numbers keep their spelling: 1.50 keeps its zero, and
    // 12345678901234567890, beyond a signed 64-bit integer, keeps all its digits. Of two "params"
    // members the first counts, and one inside a nested object is ignored. A root that is not an
    // object leaves every field empty.
    const Case cases[] = {
        {"no_params", R"({"id":7,"method":"SaveToPDF"})", true, "7", "SaveToPDF", false, "{}"},
        {"object_params_numbers_as_written",
         R"({"id":"a1","method":"SetGlobalVar","params":{ "key" : "k", "n": 1.50, "big": 12345678901234567890, "s":"\u00e9/"}})",
         true, "a1", "SetGlobalVar", true,
         QString::fromUtf8(R"({"key":"k","n":1.50,"big":12345678901234567890,"s":"é/"})")},
        {"array_params", R"({"method":"m","params":[1,"x",{"y":null}]})", true, "", "m", false,
         R"([1,"x",{"y":null}])"},
        {"string_params", R"({"method":"m","params":"text"})", true, "", "m", false, R"("text")"},
        {"null_params", R"({"method":"m","params":null})", true, "", "m", false, "null"},
        {"first_of_duplicate_params", R"({"params":{"a":1},"params":{"b":2}})", true, "", "", true, R"({"a":1})"},
        {"nested_params_not_taken", R"({"x":{"params":5},"params":true})", true, "", "", false, "true"},
        {"array", R"([{"id":1}])", false, "", "", false, ""},
        {"invalid", "{\"id\":", false, "", "", false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const TNativeCall call = ParseNativeCall(c.payload);
        EXPECT_EQ(call.Ok, c.ok);
        EXPECT_EQ(call.Id, c.id);
        EXPECT_EQ(call.Method, c.method);
        EXPECT_EQ(call.Params != nullptr, c.hasParams);
        EXPECT_EQ(call.ParamsText, c.paramsText);
    }

    // The copy outlives the payload text and its parse.
    TNativeCall kept;
    {
        QString payload = R"({"id":1,"method":"GetGlobalVar","params":{"key":"name","n":42}})";
        kept = ParseNativeCall(payload);
        // Overwrites the characters before the string goes out of scope, so a result that merely
        // pointed into the payload would now read as x's.
        payload.fill(u'x');
    }
    ASSERT_TRUE(kept.Params);
    QString key;
    EXPECT_TRUE(TryGetJsonString(kept.Params.get(), "key", key));
    EXPECT_EQ(key, "name");
    EXPECT_EQ(JsonGetInt(kept.Params.get(), "n"), 42);
}

namespace {

// n arrays, one inside the other.
QString Arrays(int n) { return QString(n, u'[') + QString(n, u']'); }

// n objects, one inside the other.
QString Objects(int n)
{
    // The innermost {} is one of the n levels, so n - 1 wrappers go around it: 3 gives
    // {"a":{"a":{}}}. n must be at least 1.
    return QStringLiteral("{\"a\":").repeated(n - 1) + QStringLiteral("{}") + QString(n - 1, u'}');
}

} // namespace

// A page can send any text as a payload: nesting around the limit is read, far past it refused with a
// log line, and the program goes on either way.
TEST(BridgePayloads, DeepPayloadsAreRefusedAndLogged)
{
    // Both readers of a payload log this same reason after a prefix of their own, so one text
    // serves both checks below.
    const QString refused = QStringLiteral("nesting deeper than %1").arg(kJsonMaxDepth);
    // Acceptance and parsed parameters are separate expectations, because arrays at the limit are
    // accepted yet give no parameter object.
    struct Case {
        const char *name;
        QString payload;
        bool ok;
        bool hasParams;
    };
    // The call object is one level; its params the rest.
    const Case cases[] = {
        {"object_params_at_limit", R"({"id":"d","method":"m","params":)" + Objects(kJsonMaxDepth - 1) + "}", true,
         true},
        {"array_params_at_limit", R"({"id":"d","method":"m","params":)" + Arrays(kJsonMaxDepth - 1) + "}", true, false},
        {"params_one_past_limit", R"({"id":"d","method":"m","params":)" + Objects(kJsonMaxDepth) + "}", false, false},
        {"params_far_past_limit", R"({"id":"d","method":"m","params":)" + Arrays(300000) + "}", false, false},
        {"bare_far_past_limit", QString(300000, u'['), false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        const TNativeCall call = ParseNativeCall(c.payload);
        EXPECT_EQ(call.Ok, c.ok);
        EXPECT_EQ(call.Params != nullptr, c.hasParams);
        EXPECT_EQ(log.lines.contains("ParseNativeCall: payload refused: " + refused), !c.ok);
        if (c.ok) {
            // The 9 is the length of "params": with its quotes and colon, and chopped removes the
            // closing brace of the call object. What remains is the generated nesting, which has
            // no spaces and so must match exactly.
            EXPECT_EQ(call.ParamsText, c.payload.mid(c.payload.indexOf("\"params\":") + 9).chopped(1));
        }

        MainWindowStandIn form;
        MessageSink window;
        // Drops the first parser's lines, so that the check below sees only what the second one
        // logs for the same payload.
        log.lines.clear();
        HandleNativeHostPayload(c.payload);
        QCoreApplication::sendPostedEvents();
        EXPECT_EQ(log.lines.contains("nativeHost payload refused: " + refused), !c.ok);
        // The accepted payloads carry no type and the others are refused, so none of them may end
        // the step.
        EXPECT_TRUE(form.StepBusy.IsSet());
        EXPECT_TRUE(window.other.empty());
    }
    // A step payload at the limit still ends the step.
    MainWindowStandIn form;
    MessageSink window;
    // The outer object is one level and the arrays fill the rest, which makes the depth exactly
    // the limit.
    HandleNativeHostPayload(R"({"type":"stepDone","detail":)" + Arrays(kJsonMaxDepth - 1) + "}");
    QCoreApplication::sendPostedEvents();
    EXPECT_FALSE(form.StepBusy.IsSet());
    EXPECT_EQ(window.other, std::vector<int>({WM_APP_STEP_DONE}));
}

// Follows the installed flag, the command ids and the log through a context id of 0, two failed
// sends and a context already marked as installed.
TEST(BridgeInstall, ContextZeroInstalledContextsAndFailedSends)
{
    MainWindowStandIn form;
    // The failure expectations below hold only while no connection is open, so this is checked
    // first.
    ASSERT_FALSE(g_CDPConn.Channel);
    LogCapture log;
    SendTap tap;

    // Context 0 is turned away after the entry line is logged: no command is built and nothing is
    // thrown.
    InstallBridgeForContext("S", 0);
    EXPECT_EQ(log.lines, QStringList({"InstallBridgeForContext"}));
    EXPECT_TRUE(tap.sent.isEmpty());

    // Nothing is open, so the send fails: the context stays not installed and a later try sends again
    // with a new id; the failed id is not left reserved.
    log.lines.clear();
    EXPECT_THROW(InstallBridgeForContext("S", 7), WsError);
    EXPECT_THROW(InstallBridgeForContext("S", 7), WsError);
    // The tap records a command even though its send then fails, which lets the test inspect both
    // attempts.
    ASSERT_EQ(tap.sent.size(), 2);
    // Indexing yields false for a missing entry too, so this accepts either an absent flag or one
    // that was reset.
    EXPECT_FALSE(g_BridgeInstalled[7]);
    JsonDocument first;
    JsonDocument second;
    ASSERT_TRUE(first.Parse(tap.sent[0]));
    ASSERT_TRUE(second.Parse(tap.sent[1]));
    const int firstId = JsonGetInt(first.RootObject(), "id");
    EXPECT_EQ(JsonGetInt(second.RootObject(), "id"), firstId + 1);
    EXPECT_FALSE(IsCDPIdReserved(firstId));
    EXPECT_EQ(log.lines[1], "InstallBridgeForContext send: " + tap.sent[0]);

    // The command: members in order, the script as one JSON string, the context as a number.
    const QString want = "{\"id\":" + QString::number(firstId) +
        ",\"sessionId\":\"S\",\"method\":\"Runtime.evaluate\",\"params\":{\"expression\":" +
        JsonStringLiteral(QString::fromUtf8(g_BridgeScript)) + ",\"contextId\":7}}";
    EXPECT_EQ(tap.sent[0], want);
    const JsonValue *params = JsonGetObject(first.RootObject(), "params");
    EXPECT_EQ(JsonGetString(params, "expression"), QString::fromUtf8(g_BridgeScript));
    // The script has several lines, so its line breaks must appear as the two characters \n, with
    // no raw line break in the command.
    EXPECT_TRUE(tap.sent[0].contains("\\n") && !tap.sent[0].contains(u'\n'));

    // A context that was sent the script once is never sent it again; the counter stays.
    g_BridgeInstalled[7] = true;
    log.lines.clear();
    // The flag was set by hand because no send can succeed here. Comparing the counter shows that
    // the early return happens before an id is drawn.
    const int before = DevTools().Ids.CmdId.load();
    InstallBridgeForContext("S", 7);
    EXPECT_EQ(log.lines, QStringList({"InstallBridgeForContext", "InstallBridgeForContext:installed"}));
    EXPECT_EQ(tap.sent.size(), 2);
    EXPECT_EQ(DevTools().Ids.CmdId.load(), before);
}
