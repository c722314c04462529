#include "scripting/bridge_dispatcher.h"

#include "cdp/bridge_payloads.h"
#include "cdp/cdp_commands.h"
#include "cdp/cdp_eval.h"
#include "cdp/cdp_ids.h"
#include "cdp/cdp_message_processing.h"
#include "cdp/cdp_session.h"
#include "cdp/devtools_names.h"
#include "cdp/devtools_session.h"
#include "platform/json_reader.h"
#include "platform/window_messages.h"
#include "scripting/planted_storage.h"
#include "tests/cdp/cdpcore_fixture.h"
#include "tests/scripting/bridge_test_support.h"
#include "tests/support/chromium.h"
#include "tests/support/loopback_http.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// Stands in for the main window's procedure: a "nativeHost" binding call goes to the dispatcher (through
// the bridge's gate) with the context and session that made it; every other message goes to the
// DevTools message processing.
class BridgeWindow : public MainWindowReceiverScope
{
public:
    bool event(QEvent *e) override
    {
        auto *message = dynamic_cast<WindowMessage *>(e);
        if (!message)
            return QObject::event(e);
        // Other messages, and DevTools messages with a nonzero wParam, are reported as handled and
        // go no further.
        if (message->message() != WM_CDPMSG || message->wParam() != 0)
            return true;
        const QString text = message->text();
        JsonDocument doc;
        doc.Parse(text);
        const JsonValue *root = doc.RootObject();
        const JsonValue *params = JsonGetObject(root, "params");
        // Both the event name and the binding name must match, so a call through some other
        // binding still takes the ordinary message path below.
        if (JsonGetString(root, "method") == QLatin1String("Runtime.bindingCalled") &&
            JsonGetString(params, "name") == QLatin1String("nativeHost")) {
            ++bindingCalls;
            const QString sessionId = JsonGetString(root, "sessionId");
            // The target id is filled in only for the main session; a call from any other session
            // reaches the dispatcher with an empty target.
            OnBindingCalled(JsonGetString(params, "payload").toStdString(),
                            BridgeCaller{JsonGetInt(params, "executionContextId"),
                                         sessionId,
                                         sessionId == StrGSession1 ? g_TargetId : QString(),
                                         {}});
        } else {
            ProcessCDPMessage(text);
        }
        return true;
    }

    // Counted before the dispatcher decides, so refused and unknown calls are included.
    int bindingCalls = 0;
};

class BridgeLive : public testing::Test
{
protected:
    void SetUp() override
    {
        server.server().Get("/page", [](const httplib::Request &, httplib::Response &res) {
            res.set_content("<html><body>bridge page</body></html>", "text/html");
        });
        ASSERT_TRUE(server.Start());
        // The variables are global to the process, and tests below assert on an empty map, so
        // leftovers of an earlier test must go.
        g_GlobalVars.clear();
        DevTools().Reset();
        testsupport::HeadlessChromium &chrome = testsupport::HeadlessChromium::Shared();
        ASSERT_TRUE(chrome.running());
        targetId = OpenTestSession(chrome.browserWsUrl());
        ASSERT_FALSE(targetId.isEmpty());
    }

    void TearDown() override { EndTestSession(targetId); }

    bool Navigate(const QString &url)
    {
        // As the runner does before a URL step.
        ClearStorageOfLocalOrigins(std::chrono::steady_clock::time_point::max());
        const int id = NextCDPId();
        const QString reply =
            CDP_SendAndWait(g_CDPConn,
                            "{\"id\":" + QString::number(id) + ",\"sessionId\":\"" + StrGSession1 +
                                "\",\"method\":\"Page.navigate\",\"params\":{\"url\":\"" + url + "\"}}",
                            id, testsupport::kPatienceMs);
        // A reply without a frame id means that the navigation did not start. A reply with one
        // does not prove that the wanted page loaded, which is why the address is compared below.
        if (!reply.contains(QLatin1String("\"frameId\"")))
            return false;
        // The page as the program leaves it: the bridge script evaluated once more in the new main context
        // as well. Commands of one session run in order, so the evaluation below comes after it.
        return PumpUntil([&] {
                   // Looked up with find, since indexing would insert an entry for the context.
                   // Both globals are read again on each poll because messages handled while
                   // pumping can change them.
                   const auto it = g_BridgeInstalled.find(g_mainContextId);
                   return g_mainContextId != 0 && it != g_BridgeInstalled.end() && it->second;
               }) &&
            PumpUntil([&] { return Eval("location.href + ' ' + document.readyState") == url + " complete"; });
    }

    // An exception becomes a recorded test failure and an empty string, so polling callers can
    // treat it as "no result yet".
    QString Eval(const QString &expression)
    {
        try {
            return EvalJS(g_CDPConn, StrGSession1, expression);
        } catch (const std::exception &e) {
            ADD_FAILURE() << "EvalJS: " << e.what();
            return QString();
        }
    }

    // Starts `promise` in the page and waits until it settled: "ok:" + value or "err:" + JSON of the reason.
    QString Settle(const QString &promise)
    {
        // The slot is emptied first so that an earlier result cannot be taken for this one. The
        // trailing 1 makes the evaluation return at once with a plain number instead of the
        // promise. Strings are kept as they are and other values become JSON, so true is read back
        // as "ok:true".
        Eval("window.__r = ''; (" + promise +
             ").then(v => { window.__r = 'ok:' + (typeof v === 'string' ? v : JSON.stringify(v)); },"
             " e => { window.__r = 'err:' + JSON.stringify(e); }); 1");
        QString result;
        // Even an empty string value gives "ok:", so an empty slot can only mean unsettled. If the
        // wait ends that way, the empty result matches none of the expectations.
        PumpUntil([&] { return !(result = Eval("window.__r")).isEmpty(); });
        return result;
    }

    QString PageUrl() const { return QString::fromStdString(server.url("/page")); }

    BridgeWindow window;
    TestBridgeHost host;
    testsupport::LoopbackHttpServer server;
    QString targetId;
};

} // namespace

TEST_F(BridgeLive, AllowedPageGetsItsAnswer)
{
    AddBridgeOriginOfUrl(PageUrl());
    LogLines log;
    ASSERT_TRUE(Navigate(PageUrl()));
    // The page's string holds quotes, a backslash and a newline, characters that need escaping in
    // JSON, and must come back unchanged from the round trip.
    EXPECT_EQ(
        Settle(R"(window.external.SetGlobalVar('k', 'a "q" \\ \n z').then(() => window.external.GetGlobalVar('k')))"),
        QStringLiteral("ok:a \"q\" \\ \n z"));
    EXPECT_EQ(g_GlobalVars[QStringLiteral("k")], QStringLiteral("a \"q\" \\ \n z"));
    EXPECT_EQ(Settle("window.external.ExecuteNative('execScript=hello')"), QStringLiteral("ok:ok"));
    EXPECT_TRUE(log.Contains(QStringLiteral("IncludeJS hello")));
    EXPECT_EQ(Settle("window.external.CDP('Browser.getVersion').then(r => r.result.product.length > 0)"),
              QStringLiteral("ok:true"))
        << "a browser command forwarded from the page, its reply waited for inside the call";
    EXPECT_EQ(Settle("window.excmd.stepFail('x')"), QStringLiteral("err:\"unknown method\""));
    // One call each for SetGlobalVar, GetGlobalVar, ExecuteNative, CDP and stepFail; the one with
    // an unknown method counts too.
    EXPECT_EQ(window.bindingCalls, 5) << log.lines.join('\n').toStdString();
}

TEST_F(BridgeLive, PageOfAnotherOriginIsRefused)
{
    // The origin is deliberately not added here, which is the only difference in setup from the
    // accepted case.
    ASSERT_TRUE(Navigate(PageUrl()));
    EXPECT_EQ(Settle("window.external.SetGlobalVar('k', 'v')"), QStringLiteral("err:\"not allowed\""));
    EXPECT_TRUE(g_GlobalVars.empty());
    // The call did reach the native side, so the refusal was made there and not in the page.
    EXPECT_EQ(window.bindingCalls, 1);
}

TEST_F(BridgeLive, NativeCommandsTypeAndClickInThePage)
{
    // The fixed positions and zero margin put the button at 0 to 100 by 0 to 40, so a click at 50,
    // 20 hits its centre and misses the text area, which starts at 60.
    server.server().Get("/form", [](const httplib::Request &, httplib::Response &res) {
        res.set_content("<html><body style='margin:0'>"
                        "<button id='b' style='position:absolute;left:0;top:0;width:100px;height:40px'"
                        " onclick='window.__clicked = (window.__clicked || 0) + 1'>b</button>"
                        "<textarea id='t' style='position:absolute;left:0;top:60px'></textarea></body></html>",
                        "text/html");
    });
    const QString url = QString::fromStdString(server.url("/form"));
    AddBridgeOriginOfUrl(url);
    host.tokens() << QStringLiteral("tok_name=Bob");
    ASSERT_TRUE(Navigate(url));
    EXPECT_EQ(Settle("window.external.ExecuteNative('CDP_MouseClick=50|20')"), QStringLiteral("ok:ok"));
    // Until the click handler has run, the expression yields "undefined", so the check polls
    // instead of relying on the command's answer.
    EXPECT_TRUE(PumpUntil([&] { return Eval("String(window.__clicked)") == QLatin1String("1"); }));
    // Inserted text goes to the focused element, so the text area needs the focus first.
    Eval("document.getElementById('t').focus(); 1");
    EXPECT_EQ(Settle("window.external.ExecuteNative('CDP_InsertText=Hi <***tok_name><br>you')"),
              QStringLiteral("ok:ok"));
    // The token is replaced by Bob, the br tag becomes a line break, and one more line break
    // follows the text.
    EXPECT_TRUE(PumpUntil([&] { return Eval("document.getElementById('t').value") == QLatin1String("Hi Bob\nyou\n"); }))
        << Eval("JSON.stringify(document.getElementById('t').value)").toStdString();
    EXPECT_EQ(host.memo1, QStringLiteral("Memo1")) << "no command ended in the error path";
}

// A call larger than the connection takes for one message would be dropped on its way and never be
// answered: the page's promise is rejected at once with the reason, and a call just under the limit
// (each character counted as the browser writes it) still arrives and is answered.
TEST_F(BridgeLive, ACallTooLargeToArriveIsRejectedInThePage)
{
    AddBridgeOriginOfUrl(PageUrl());
    ASSERT_TRUE(Navigate(PageUrl()));
    struct Case {
        const char *name;
        const char *value; // an expression in the page
        bool arrives;
    };
    const Case cases[] = {
        {"ascii_under_the_limit", "'x'.repeat(8 * 1024 * 1024 - 16 * 1024)", true},
        {"ascii_over_the_limit", "'x'.repeat(8 * 1024 * 1024 + 1)", false},
        {"non_ascii_over_the_limit", "'\\u3042'.repeat(1500 * 1024)", false},
        {"quotes_over_the_limit", "'\"'.repeat(2100 * 1024)", false},
        {"non_ascii_under_the_limit", "'\\u3042'.repeat(1300 * 1024)", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, so that a value stored by an accepted call cannot hide or fake
        // the outcome of the next.
        g_GlobalVars.clear();
        const QString settled = Settle(QStringLiteral("window.external.SetGlobalVar('k', %1)").arg(c.value));
        if (c.arrives) {
            EXPECT_EQ(settled, QStringLiteral("ok:true"));
            EXPECT_EQ(g_GlobalVars.count(QStringLiteral("k")), 1u);
        } else {
            // Only the start of the rejection object is compared; further members may follow the
            // method name.
            EXPECT_TRUE(
                settled.startsWith(QStringLiteral("err:{\"error\":\"call too large\",\"method\":\"SetGlobalVar\"")))
                << settled.left(200).toStdString();
            EXPECT_TRUE(g_GlobalVars.empty());
        }
    }
}
