// The texts the DevTools client builds and reads without a browser: command texts, reply values, the
// target choice, the bridge script's escaping, message ids and the pumped wait's completion.
#include "cdp/bridge_script.h"
#include "cdp/cdp_commands.h"
#include "cdp/cdp_eval.h"
#include "cdp/cdp_input.h"
#include "cdp/cdp_params.h"
#include "cdp/cdp_reply_router.h"
#include "cdp/cdp_session.h"
#include "cdp/devtools_names.h"
#include "cdp/devtools_session.h"
#include "tests/cdp/cdpcore_fixture.h"

#include <gtest/gtest.h>

#include <stdexcept>

// The text is compared character by character, so the blanks after commas and inside the braces
// are part of what is checked, unlike in the compact commands of the tests below.
TEST(CDPMessages, EvaluationTextKeepsItsBlanksAndEscapesTheExpression)
{
    // The expression holds two quotes, a backslash and a line feed. Each must arrive as a JSON
    // escape, and the C++ literal doubles the backslashes once more.
    EXPECT_EQ(BuildEvalJSMessage(3001, "S1", "a(\"x\")\\\n"),
              QString("{\"id\":3001, \"sessionId\":\"S1\", \"method\":\"Runtime.evaluate\", \"params\":{   "
                      "\"expression\":\"a(\\\"x\\\")\\\\\\n\",   \"awaitPromise\":true,   \"returnByValue\":true,   "
                      "\"userGesture\":true }}"));
}

// Every command text comes from one builder: a browser command has no session member, a page-session
// command always has one (an empty id too), and what a script names (a session id, a forwarded method)
// stays inside its member.
TEST(CDPMessages, CommandTexts)
{
    struct Case {
        const char *name;
        QString text;
        QString want;
    };
    // Params that are not given leave the member out, while "{}" goes out as written. In the last
    // case the session id would, if unescaped, close its own string and add a second method
    // member.
    const Case cases[] = {
        {"browser_without_params", BrowserCommandText(1, "Browser.getVersion"),
         R"({"id":1,"method":"Browser.getVersion"})"},
        {"browser_with_params", BrowserCommandText(7, "Target.setDiscoverTargets", R"({"discover":true})"),
         R"({"id":7,"method":"Target.setDiscoverTargets","params":{"discover":true}})"},
        {"session_without_params", SessionCommandText(8, "AB12", "Page.enable"),
         R"({"id":8,"sessionId":"AB12","method":"Page.enable"})"},
        {"session_with_params", SessionCommandText(9, "AB12", "Network.setCacheDisabled", R"({"cacheDisabled":true})"),
         R"({"id":9,"sessionId":"AB12","method":"Network.setCacheDisabled","params":{"cacheDisabled":true}})"},
        {"empty_session_kept", SessionCommandText(10, "", "Page.enable"),
         R"({"id":10,"sessionId":"","method":"Page.enable"})"},
        {"session_and_method_escaped", SessionCommandText(11, R"(S","method":"Browser.close)", R"(A"B)", "{}"),
         R"({"id":11,"sessionId":"S\",\"method\":\"Browser.close","method":"A\"B","params":{}})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.text, c.want);
    }
}

// Every command's params come from one writer: what a page, a script or the user gave stays inside its
// member, whatever characters it holds, and numbers and flags go out as JSON writes them.
TEST(CDPMessages, ParamsTexts)
{
    struct Case {
        const char *name;
        CDPParams params;
        QString want;
    };
    const Case cases[] = {
        {"empty", CDPParams(), "{}"},
        {"empty_string", CDPParams().Add("url", ""), R"({"url":""})"},
        {"members_in_order_added", CDPParams().Add("targetId", "T1").Add("flatten", true),
         R"({"targetId":"T1","flatten":true})"},
        {"quote_cannot_end_its_member", CDPParams().Add("expression", R"(a","contextId":1,"x":")"),
         R"({"expression":"a\",\"contextId\":1,\"x\":\""})"},
        {"backslash", CDPParams().Add("downloadPath", R"(C:\out\)"), R"({"downloadPath":"C:\\out\\"})"},
        {"control_characters", CDPParams().Add("text", QString("\b\t\n\f\r") + QChar(0x01) + QChar(0x1f)),
         R"({"text":"\b\t\n\f\r\u0001\u001F"})"},
        {"non_ascii_and_slash_unchanged", CDPParams().Add("source", QString::fromUtf8("日本語 \u2028 </script>")),
         QString::fromUtf8("{\"source\":\"日本語 \u2028 </script>\"}")},
        {"numbers", CDPParams().Add("x", 0).Add("y", -200).Add("from", qint64{1} << 40),
         R"({"x":0,"y":-200,"from":1099511627776})"},
        {"bools", CDPParams().Add("accept", false).Add("bypass", true), R"({"accept":false,"bypass":true})"},
        {"literal_is_a_string_not_a_bool", CDPParams().Add("behavior", "deny"), R"({"behavior":"deny"})"},
        {"string_array", CDPParams().Add("urls", QStringList{"http://a/\"", ""}), R"({"urls":["http://a/\"",""]})"},
        {"empty_string_array", CDPParams().Add("urls", QStringList{}), R"({"urls":[]})"},
        {"object_array",
         CDPParams().Add("arguments", {CDPParams().Add("value", qint64{7}), CDPParams().Add("value", 3)}),
         R"({"arguments":[{"value":7},{"value":3}]})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.params.Text(), c.want);
    }
    // A copy goes on by itself: the part reads share their first members.
    const CDPParams base = CDPParams().Add("objectId", "o1");
    EXPECT_EQ(CDPParams(base).Add("returnByValue", true).Text(), R"({"objectId":"o1","returnByValue":true})");
    // Fails if adding to the copy above also changed the object it was copied from.
    EXPECT_EQ(base.Text(), R"({"objectId":"o1"})");
}

// Blanks at the ends are removed, the lower-case tags <br> and [br] become line feeds, and the
// result is escaped for JSON.
TEST(CDPMessages, InsertTextTexts)
{
    struct Case {
        const char *name;
        QString text;
        QString want; // the "text" member's content as sent
    };
    // The tags must be replaced before the escaping, or a raw line feed would stand in the JSON.
    // In the last case a backslash followed by <br> becomes a backslash and a line feed, and then
    // a doubled backslash and \n. Only blanks are trimmed, so the tab in front and the \x01 left
    // at the end after trimming stay and are escaped.
    const Case cases[] = {
        {"outer_blanks_trimmed_tags_to_line_feeds", "  Hello<br>World[br]x  ", "Hello\\nWorld\\nx"},
        {"quote_and_backslash_escaped", "say \"hi\" \\o/", "say \\\"hi\\\" \\\\o/"},
        {"real_line_break_escaped", "a\r\nb", "a\\r\\nb"},
        {"empty", "", ""},
        {"upper_case_tags_kept", "a<BR>b[BR]c", "a<BR>b[BR]c"},
        {"control_units_at_the_ends_kept_escaped", "\ta\x01 ", "\\ta\\u0001"},
        {"backslash_before_a_tag", "a\\<br>", "a\\\\\\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BuildInsertTextMessage(3007, "S", c.text),
                  "{\"id\":3007,\"sessionId\":\"S\",\"method\":\"Input.insertText\",\"params\":{\"text\":\"" + c.want +
                      "\"}}");
    }
}

TEST(CDPMessages, MouseAndKeyTexts)
{
    // Button and click count are not arguments: the builder sets the left button and one click for
    // this event. A negative coordinate is passed on, not clamped to zero.
    EXPECT_EQ(BuildMouseEventMessage(3002, "S", "mousePressed", 100, -200),
              "{\"id\":3002,\"sessionId\":\"S\",\"method\":\"Input.dispatchMouseEvent\",\"params\":{\"type\":"
              "\"mousePressed\",\"x\":100,\"y\":-200,\"button\":\"left\",\"clickCount\":1}}");
    // The one key code, 13, fills both the Windows and the native member. Modifiers of 0 leave
    // their member out, whereas the 8 in the next check adds it at the end.
    EXPECT_EQ(BuildKeyEventMessage(3003, "", "keyDown", "Enter", "Enter", 13, 0),
              "{\"id\":3003,\"sessionId\":\"\",\"method\":\"Input.dispatchKeyEvent\",\"params\":{\"type\":\"keyDown\","
              "\"key\":\"Enter\",\"code\":\"Enter\",\"windowsVirtualKeyCode\":13,\"nativeVirtualKeyCode\":13}}");
    EXPECT_EQ(BuildKeyEventMessage(3004, "S", "keyDown", "a", "KeyA", 65, 8),
              "{\"id\":3004,\"sessionId\":\"S\",\"method\":\"Input.dispatchKeyEvent\",\"params\":{\"type\":\"keyDown\","
              "\"key\":\"a\",\"code\":\"KeyA\",\"windowsVirtualKeyCode\":65,\"nativeVirtualKeyCode\":65,"
              "\"modifiers\":8}}");
    // A quote or backslash in a key value used to make the whole command invalid JSON.
    EXPECT_EQ(BuildKeyEventMessage(3005, "S", "char", "\"", "Quote\\", 222, 0),
              "{\"id\":3005,\"sessionId\":\"S\",\"method\":\"Input.dispatchKeyEvent\",\"params\":{\"type\":\"char\","
              "\"key\":\"\\\"\",\"code\":\"Quote\\\\\",\"windowsVirtualKeyCode\":222,\"nativeVirtualKeyCode\":222}}");
}

// Reads the value out of an evaluation's reply as text. Strings lose their JSON escapes, and
// numbers keep the spelling they had in the reply.
TEST(CDPMessages, EvaluationReplyValues)
{
    struct Case {
        const char *name;
        const char *reply;
        const char *want;
    };
    // 3.50 must not become 3.5, so the number cannot go through a double on its way. A null value
    // arrives with type "object" and therefore reads "[object]", as undefined does, while the type
    // "null" gives an empty text. An error reply and text that is not JSON give an empty text too,
    // so a caller cannot tell them from an empty string by this result alone.
    const Case cases[] = {
        {"string_unescaped", R"({"id":1,"result":{"result":{"type":"string","value":"a \"q\""}}})", "a \"q\""},
        {"empty_string", R"({"id":1,"result":{"result":{"type":"string","value":""}}})", ""},
        {"number_as_written", R"({"id":1,"result":{"result":{"type":"number","value":3.50,"description":"3.5"}}})",
         "3.50"},
        {"integer", R"({"id":1,"result":{"result":{"type":"number","value":42}}})", "42"},
        {"boolean", R"({"id":1,"result":{"result":{"type":"boolean","value":false}}})", "false"},
        {"null", R"({"id":1,"result":{"result":{"type":"object","subtype":"null","value":null}}})", "[object]"},
        {"null_type", R"({"id":1,"result":{"result":{"type":"null"}}})", ""},
        {"undefined", R"({"id":1,"result":{"result":{"type":"undefined"}}})", "[object]"},
        {"object", R"({"id":1,"result":{"result":{"type":"object","value":{"a":1}}}})", "[object]"},
        {"string_without_value", R"({"id":1,"result":{"result":{"type":"string"}}})", ""},
        {"error_reply", R"({"id":1,"error":{"code":-32000,"message":"x"}})", ""},
        {"not_json", "<html>", ""},
        {"empty", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(EvalJSResultText(QString::fromUtf8(c.reply)), QString::fromUtf8(c.want));
    }
    // The exception details stand beside an ordinary result, so they have to be looked for even
    // when a result is there.
    const QString thrown = R"({"id":1,"result":{"result":{"type":"object"},"exceptionDetails":{"text":"Uncaught"}}})";
    try {
        EvalJSResultText(thrown);
        // Reached only when nothing was thrown; without it the test would pass in that case.
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error &e) {
        // The message is a fixed prefix followed by the whole reply. TellThrownException relies on
        // this form, as the cases of the next test show.
        EXPECT_EQ(QString::fromUtf8(e.what()), "JS exception: " + thrown);
    }
}

// A step that threw is told by what it threw, in the page's own words; the browser's whole answer is
// only for the log.
TEST(CDPMessages, ThrownExceptionsAreToldInWords)
{
    // A thrown Error carries a description whose first line is the message and whose other lines
    // are the stack. Only the first line may be told.
    const std::string error =
        R"({"id":3009,"result":{"result":{"type":"object","subtype":"error","className":"Error",)"
        R"("description":"Error: boom here\n    at <anonymous>:1:7","objectId":"1.2.3"},)"
        R"("exceptionDetails":{"exceptionId":1,"text":"Uncaught","lineNumber":0,"columnNumber":6,"scriptId":"5",)"
        R"("exception":{"type":"object","subtype":"error","className":"Error",)"
        R"("description":"Error: boom here\n    at <anonymous>:1:7","objectId":"1.2.3"}}}})";
    // A thrown string has a value and no description, so the value is what gets told.
    const std::string text =
        R"({"id":7,"result":{"result":{"type":"string","value":"plain words"},)"
        R"("exceptionDetails":{"text":"Uncaught","exception":{"type":"string","value":"plain words"}}}})";
    // Here there is neither value nor description, and the type's name has to serve.
    const std::string undefinedThrown =
        R"({"id":7,"result":{"result":{"type":"undefined"},"exceptionDetails":{"text":"Uncaught",)"
        R"("exception":{"type":"undefined"}}}})";
    // The second raw string needs the delimiter j because its content holds a closing parenthesis
    // followed by a quote, which would end a plain raw string early.
    const std::string noException = R"({"id":7,"result":{"result":{"type":"object"},)"
                                    R"j("exceptionDetails":{"text":"Uncaught (in promise)"}}})j";
    struct Case {
        const char *name;
        std::string failure;
        // Null means that the failure must come back unchanged.
        const char *want;
    };
    // Text in front of "JS exception: " is kept, and the wording then changes from "the JavaScript
    // line" to "the script". The text of the details is used only where no exception object is
    // given. The cut reply ends after 40 characters, in the middle of a string, and so cannot be
    // parsed.
    const Case cases[] = {
        {"error_object", "JS exception: " + error, "the JavaScript line threw Error: boom here"},
        {"after_a_prefix", "include a.js: JS exception: " + error, "include a.js: the script threw Error: boom here"},
        {"thrown_string", "JS exception: " + text, "the JavaScript line threw plain words"},
        {"thrown_undefined", "JS exception: " + undefinedThrown, "the JavaScript line threw undefined"},
        {"only_the_details_text", "JS exception: " + noException, "the JavaScript line threw Uncaught (in promise)"},
        // Nothing to tell it by: the text stays as it came.
        {"cut_reply", "JS exception: " + error.substr(0, 40), nullptr},
        {"reply_without_details", R"(JS exception: {"id":1,"result":{}})", nullptr},
        {"other_failure", "EvalJS timeout: no reply to id=3 within 30000 ms", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString failure = QString::fromStdString(c.failure);
        EXPECT_EQ(TellThrownException(failure), c.want ? QString::fromUtf8(c.want) : failure);
    }
}

TEST(CDPMessages, PageTargetChoice)
{
    // The service worker stands first, so taking the first target without looking at its type
    // would fail. The entry whose id is a number lies before P2 and must not keep P2 from being
    // found.
    const QString reply = R"({"id":1001,"result":{"targetInfos":[)"
                          R"({"targetId":"SW","type":"service_worker","url":"https://a/sw.js"},)"
                          R"({"targetId":"P1","type":"page","url":"https://first.example/"},)"
                          R"({"targetId":7,"type":"page","url":"https://bad-id/"},)"
                          R"({"targetId":"P2","type":"page","url":"https://second.example/x"}]}})";
    struct Case {
        const char *name;
        QString reply;
        QString filter;
        QString want;
    };
    // The filter is looked for inside the page's address and is a preference, not a condition:
    // when it matches nothing, the first page is taken. An empty list is a valid answer and gives
    // an empty id.
    const Case cases[] = {
        {"first_page_without_filter", reply, "", "P1"},
        {"filter_picks_second_page", reply, "second.example", "P2"},
        {"filter_matching_nothing_gives_first_page", reply, "nowhere", "P1"},
        {"no_page", R"({"id":1,"result":{"targetInfos":[]}})", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ParseGetTargets(c.reply, c.filter), c.want);
    }
    struct Bad {
        const char *name;
        QString reply;
        const char *error;
    };
    // A reply without a readable target array throws, which keeps a failed request apart from a
    // browser that has no page open.
    const Bad bad[] = {
        {"not_json", "not json", "getTargets: JSON parse error"},
        {"empty", "", "getTargets: JSON parse error"},
        {"no_result", R"({"id":1,"error":{"code":1}})", "getTargets: targetInfos missing"},
        {"infos_not_array", R"({"id":1,"result":{"targetInfos":{}}})", "getTargets: targetInfos missing"},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.name);
        try {
            ParseGetTargets(b.reply, "");
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), b.error);
        }
    }
}

TEST(CDPMessages, BridgeScriptEscaping)
{
    // CR LF shrinks to a single line feed here. BridgeScriptSource must do that, since the params
    // writer keeps a carriage return as \r.
    EXPECT_EQ(CDPParams().Add("source", BridgeScriptSource("a\r\nb\tc\"d\\e\x01")).Text(),
              QString("{\"source\":\"a\\nb\\tc\\\"d\\\\e\\u0001\"}"));
    // The installed script: one line of JSON string content.
    const QString escaped = CDPParams().Add("source", BridgeScriptSource(QString::fromUtf8(g_BridgeScript))).Text();
    EXPECT_FALSE(escaped.contains(u'\n'));
    EXPECT_FALSE(escaped.contains(u'\r'));
    // The two checks above would also pass on an empty script; this text from the script shows
    // that it is really there.
    EXPECT_TRUE(escaped.contains("CDP external bridge installed (all methods wired)"));
}

// Only an id at the top level of the message counts; one nested in params or result belongs to
// something else.
TEST(CDPIds, TopLevelIdOfMessages)
{
    struct Case {
        const char *name;
        const char *message;
        int want;
    };
    // -1 stands for no usable id, so a negative or fractional id gives it as well. An id in quotes
    // is read as its number, "44" as 44. In id_later_in_object the nested 9 comes first and must
    // be passed over for 12.
    const Case cases[] = {
        {"reply", R"({"id":3001,"result":{}})", 3001},
        {"reply_ending_at_id", R"({"id":5})", 5},
        {"event", R"({"method":"Page.loadEventFired","params":{"id":7}})", -1},
        {"id_later_in_object", R"({"result":{"id":9},"id":12})", 12},
        {"string_id", R"({"id":"44","result":{}})", 44},
        {"negative_id", R"({"id":-3,"result":{}})", -1},
        {"fractional_id", R"({"id":1.5,"result":{}})", -1},
        {"error_without_id", R"({"error":{"code":-32700,"message":"JSON"}})", -1},
        {"not_json", "garbage", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TopLevelCDPMessageId(QString::fromUtf8(c.message)), c.want);
    }
}

TEST(CDPIds, CountersSkipIdsWhoseReplyIsOutstanding)
{
    // Another counter's command with the next number is still waiting for its reply.
    const int taken = DevTools().Ids.AsyncId.load() + 1;
    // The number is worked out from the counter's present value, so the test does not depend on
    // ids handed out before it. With the counter at 100, 101 is reserved here and the next call
    // must give 102.
    ReserveCDPId(taken);
    const int next = NextCDPId();
    EXPECT_EQ(next, taken + 1);
    // Once both replies have been seen, the numbers are free again.
    NoteCDPReplyId(taken);
    NoteCDPReplyId(next);
    EXPECT_FALSE(IsCDPIdReserved(taken));
    EXPECT_FALSE(IsCDPIdReserved(next));

    // A waiter holds its id past the reply until it has taken it.
    const int waited = NextCDPEvalId();
    // An id stays reserved for two separate reasons, an outstanding reply and a waiter's hold, and
    // is free only when both are gone.
    HoldCDPId(waited);
    NoteCDPReplyId(waited);
    // If the id were free at this point, a new command could be given it while the waiter has yet
    // to take the old reply.
    EXPECT_TRUE(IsCDPIdReserved(waited));
    UnholdCDPId(waited);
    EXPECT_FALSE(IsCDPIdReserved(waited));
}

// When the connection ends, replies still under way will not come, so ids kept only for them are
// released. A waiter's hold is left alone, because the waiter itself has to give it up.
TEST(CDPIds, ConnectionEndForgetsOutstandingRepliesButNotWaiters)
{
    const int sent = NextCDPCmdId();
    const int waited = NextCDPCmdId();
    HoldCDPId(waited);
    ForgetOutstandingCDPReplies();
    EXPECT_FALSE(IsCDPIdReserved(sent));
    EXPECT_TRUE(IsCDPIdReserved(waited));
    // Gives the hold back, so that the id does not stay reserved for the tests that follow.
    UnholdCDPId(waited);
}

TEST(CDPCommands, ResponseCompletesOnlyItsOwnEntry)
{
    LogCapture log;
    // Both waiters have to exist before the first message is handled, so that each message has the
    // choice between two entries and completing the wrong one would show.
    CDPReplyRouter::Waiter first(g_PendingCDP, 41);
    CDPReplyRouter::Waiter second(g_PendingCDP, 42);
    // The id is in quotes and still has to reach the waiter for the number 42.
    HandleCDPResponse(R"({"id":"42","result":{}})");
    HandleCDPResponse(R"({"id":43,"result":{}})");
    // The 41 is inside an event's params, so it must not complete the first waiter. The message
    // before it has an id nobody waits for, and the one after it is not JSON; neither may disturb
    // the entries.
    HandleCDPResponse(R"({"method":"Page.frameNavigated","params":{"id":41}})");
    HandleCDPResponse("not json");
    QString reply;
    // A wait of zero only looks at what has already been delivered, so the test does not block and
    // a timeout means that nothing came for 41.
    EXPECT_EQ(first.Wait(std::chrono::milliseconds::zero(), &reply), CDPReplyRouter::Outcome::TimedOut);
    EXPECT_EQ(second.Wait(std::chrono::milliseconds::zero(), &reply), CDPReplyRouter::Outcome::Reply);
    // The waiter gets the reply's text as it was received, with the id still in quotes.
    EXPECT_EQ(reply, R"({"id":"42","result":{}})");
    EXPECT_TRUE(log.Saw("HandleCDPResponse matched id=42"));
    EXPECT_FALSE(log.Saw("matched id=43"));
    DevTools().Reset();
}
