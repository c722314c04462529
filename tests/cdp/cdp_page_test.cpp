// Evaluation, the page snapshot, input and the bridge on a fresh page of headless Chromium, with the
// reader running as in the program; pages come from a loopback server.
#include "cdp/cdp_commands.h"
#include "cdp/cdp_eval.h"
#include "cdp/cdp_input.h"
#include "cdp/cdp_reader_thread.h"
#include "cdp/cdp_session.h"
#include "cdp/devtools_names.h"
#include "cdp/devtools_session.h"
#include "platform/json_reader.h"
#include "tests/cdp/cdpcore_fixture.h"
#include "tests/support/chromium.h"
#include "tests/support/loopback_http.h"

#include <QCoreApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>

namespace {

const char *const kFormPage = R"(<!DOCTYPE html>
<html><head><title>Form "page"</title></head>
<body>
<h1>Hello</h1>
<p>second line</p>
<textarea id="box" style="position:absolute;left:10px;top:100px;width:200px;height:30px"></textarea>
<button id="btn" style="position:absolute;left:10px;top:200px;width:120px;height:40px"
        onclick="window.clicks = (window.clicks || 0) + 1">Click</button>
<script>
  window.keys = [];
  document.getElementById('box').addEventListener('keydown', function (e) {
    window.keys.push(e.type + ':' + e.key + ':' + e.code + ':' + e.keyCode + ':' + e.shiftKey);
  });
</script>
</body></html>)";

class PageTest : public PageSessionTest
{
protected:
    void SetUp() override
    {
        server.server().Get("/form.html", [](const httplib::Request &, httplib::Response &res) {
            res.set_content(kFormPage, "text/html; charset=utf-8");
        });
        // The browser keeps idle connections open and opens spare ones; stopping the server should not
        // wait for their time-outs.
        server.server().set_keep_alive_max_count(1);
        server.server().set_keep_alive_timeout(1);
        ASSERT_TRUE(server.Start());
        PageSessionTest::SetUp();
    }

    QString Url(const char *path) const { return QString::fromStdString(server.url(path)); }

    testsupport::LoopbackHttpServer server;
};

} // namespace

TEST_F(PageTest, EvaluationResults)
{
    struct Case {
        const char *name;
        const char *expression;
        const char *want;
    };
    const Case cases[] = {
        {"string", "'a \"quoted\" \\\\ text'", "a \"quoted\" \\ text"},
        {"number", "6 * 7", "42"},
        {"fraction", "1 / 4", "0.25"},
        {"boolean", "1 > 2", "false"},
        {"null", "null", "[object]"},
        {"undefined", "undefined", "[object]"},
        {"object", "({a: 1})", "[object]"},
        {"awaited_promise", "new Promise(r => setTimeout(() => r('late'), 50))", "late"},
        {"multi_line", "var x = 'line';\nx + '\\n' + 2", "line\n2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(EvalJS(g_CDPConn, StrGSession1, QString::fromUtf8(c.expression)), QString::fromUtf8(c.want));
    }
    try {
        EvalJS(g_CDPConn, StrGSession1, "throw new Error('boom')");
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error &e) {
        const QString what = QString::fromUtf8(e.what());
        EXPECT_TRUE(what.startsWith("JS exception: {\"id\":")) << e.what();
        EXPECT_TRUE(what.contains("\"exceptionDetails\"") && what.contains("boom"));
    }
    // Events posted meanwhile did not get in the way, and the replies went to their callers, not the window.
    for (const QString &m : sink.messages)
        EXPECT_FALSE(m.contains("\"result\":{\"result\":{\"type\":\"string\",\"value\":\"late\"")) << m.toStdString();
}

TEST_F(PageTest, SnapshotOfALoopbackPage)
{
    ASSERT_TRUE(Navigate(Url("/form.html")));
    const TPageSnapshot snap = CaptureCurrentPageSnapshot();
    EXPECT_EQ(snap.Url, Url("/form.html"));
    EXPECT_EQ(snap.Title, "Form \"page\"");
    EXPECT_TRUE(snap.Html.startsWith("<html><head><title>Form \"page\"</title></head>")) << snap.Html.toStdString();
    EXPECT_TRUE(snap.Html.endsWith("</html>"));
    EXPECT_TRUE(snap.Html.contains("<button id=\"btn\""));
    EXPECT_EQ(snap.Text, "Hello\n\nsecond line\n\nClick");

    // What the page's own code does to its objects does not reach what the program reads.
    EXPECT_EQ(Eval("Object.defineProperty(Document.prototype, 'title', {get() { return 'forged'; }});"
                   "HTMLElement.prototype.__defineGetter__('innerText', () => 'forged'); document.title"),
              "forged");
    const TPageSnapshot forged = CaptureCurrentPageSnapshot();
    EXPECT_EQ(forged.Title, snap.Title);
    EXPECT_EQ(forged.Text, snap.Text);

    // A document without a body: the text stays empty, the rest is read.
    EXPECT_EQ(Eval("document.body.remove(); document.body === null"), "true");
    const TPageSnapshot bare = CaptureCurrentPageSnapshot();
    EXPECT_EQ(bare.Url, Url("/form.html"));
    EXPECT_FALSE(bare.Html.isEmpty());
    EXPECT_TRUE(bare.Text.isEmpty());
}

TEST_F(PageTest, InputChangesThePage)
{
    ASSERT_TRUE(Navigate(Url("/form.html")));
    // A click into the box focuses it; typed text arrives there.
    CDP_MouseClick(g_CDPConn, StrGSession1, 50, 115);
    EXPECT_EQ(Eval("document.activeElement.id"), "box");
    CDP_InsertText(g_CDPConn, StrGSession1, "  Hello \"you\"<br>x  ");
    EXPECT_TRUE(PumpUntil([&] { return Eval("document.getElementById('box').value") == "Hello \"you\"\nx"; }))
        << Eval("document.getElementById('box').value").toStdString();

    CDP_KeyEvent(g_CDPConn, StrGSession1, "keyDown", "Enter", "Enter", 13, 0);
    CDP_KeyEvent(g_CDPConn, StrGSession1, "keyDown", "A", "KeyA", 65, 8);
    EXPECT_TRUE(PumpUntil([&] { return Eval("window.keys.length") == "2"; }));
    EXPECT_EQ(Eval("window.keys.join('|')"), "keydown:Enter:Enter:13:false|keydown:A:KeyA:65:true");

    CDP_MouseClick(g_CDPConn, StrGSession1, 60, 220);
    CDP_MouseClick(g_CDPConn, StrGSession1, 60, 220);
    EXPECT_TRUE(PumpUntil([&] { return Eval("String(window.clicks)") == "2"; }));
}

TEST_F(PageTest, RefusedPressRaisesAndSendsNoRelease)
{
    SendTap tap;
    try {
        CDP_MouseClick(g_CDPConn, "no-such-session", 10, 10);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error &e) {
        EXPECT_TRUE(QString::fromUtf8(e.what()).startsWith("Input.dispatchMouseEvent (down) error: {")) << e.what();
    }
    ASSERT_EQ(tap.sent.size(), 1);
    EXPECT_TRUE(tap.sent[0].contains("\"type\":\"mousePressed\""));
}

TEST_F(PageTest, BridgeInNewDocumentsReachesTheBinding)
{
    ASSERT_TRUE(Navigate(Url("/form.html")));
    EXPECT_EQ(
        Eval("typeof window.external.SetGlobalVar + typeof window.excmd.stepDone + typeof window.__external_resolve"),
        "functionfunctionfunction");
    EXPECT_EQ(Eval("window.external.GetGlobalVarSync('never')"), "");
    EXPECT_EQ(Eval("window.external.GetLocation()"), Url("/form.html"));

    // A call travels as {id, method, params} through the binding; the answer settles the page's promise.
    sink.messages.clear();
    EXPECT_EQ(Eval("window.got = 'pending'; window.external.GetGlobalVar('tok_a').then(v => window.got = v); 'sent'"),
              "sent");
    QString payload, callId;
    ASSERT_TRUE(PumpUntil([&] {
        for (const QString &m : sink.messages) {
            if (!m.contains("\"Runtime.bindingCalled\""))
                continue;
            JsonDocument doc;
            doc.Parse(m);
            const JsonValue *params = JsonGetObject(doc.RootObject(), "params");
            EXPECT_EQ(JsonGetString(params, "name"), "nativeHost");
            payload = JsonGetString(params, "payload");
            JsonDocument call;
            call.Parse(payload);
            callId = JsonGetString(call.RootObject(), "id");
            return true;
        }
        return false;
    }));
    EXPECT_TRUE(payload.startsWith("{\"id\":\"")) << payload.toStdString();
    EXPECT_TRUE(payload.endsWith("\",\"method\":\"GetGlobalVar\",\"params\":{\"key\":\"tok_a\"}}"))
        << payload.toStdString();
    EXPECT_FALSE(callId.isEmpty());
    Eval("window.__external_resolve(\"" + callId + "\",true,\"value of a\"); 'ok'");
    EXPECT_TRUE(PumpUntil([&] { return Eval("window.got") == "value of a"; }));

    // SetGlobalVar keeps the page's copy; a null value is stored as the empty text.
    EXPECT_EQ(Eval("window.external.SetGlobalVar('n', null); JSON.stringify(window.__GV)"), "{\"n\":\"\"}");
}

// The browser dies while a pumped wait runs: the end of the connection releases the waiter (its limit
// is the test's patience, so nothing else could end it with this answer), the window hears of the
// disconnect, and the reader is gone.
TEST(BrowserLoss, KillDuringPumpedWaitReleasesTheWaiter)
{
    testsupport::HeadlessChromium own;
    std::string error;
    ASSERT_TRUE(own.Start(&error)) << error;
    MessageSink sink;
    ASSERT_FALSE(OpenTestSession(own.browserWsUrl()).isEmpty());

    bool killed = false;
    QTimer::singleShot(300, [&] {
        ::kill(own.pid(), SIGKILL);
        killed = true;
    });
    const int id = NextCDPId();
    // A promise that never settles: only the end of the connection can end this wait.
    const QString reply = CDP_SendAndWait(g_CDPConn,
                                          "{\"id\":" + QString::number(id) + ",\"sessionId\":\"" + StrGSession1 +
                                              "\",\"method\":\"Runtime.evaluate\",\"params\":{\"expression\":\"new "
                                              "Promise(() => {})\",\"awaitPromise\":true}}",
                                          id, testsupport::kPatienceMs);
    ASSERT_TRUE(killed);
    EXPECT_EQ(reply, kCDPDisconnectedReply);
    EXPECT_EQ(g_PendingCDP.waiting(), 0u);
    EXPECT_TRUE(PumpUntil([&] { return sink.disconnects == 1; }));
    EXPECT_TRUE(CDPReaderEnded());

    StopCDPReaderThread();
    EXPECT_FALSE(CDPReaderRunning());
    DevTools().Reset();
    own.Stop();
}

namespace {

// The page's text as ReadPageTextInParts hands it over, in parts of `units`; after the first part when
// `all` is false.
QStringList PageTextParts(int units, bool all = true)
{
    QStringList parts;
    ReadPageTextInParts(
        [&](const QString &part) {
            parts.push_back(part);
            return all;
        },
        units);
    return parts;
}

} // namespace

// The page text read in parts is the page's innerText whole: no character is cut in two at a part's
// end, and a part that cannot be read any more (the page's objects gone) is an error, not the end.
TEST_F(PageTest, PageTextInParts)
{
    ASSERT_TRUE(Navigate(Url("/form.html")));
    Eval("document.body.innerText = 'ab\\u{1F600}cdefg\\u{1F601}\\u{1F602}h\\r\\nij' + 'k'.repeat(40); 'ok'");
    const QString whole = Eval("document.body.innerText");
    const QStringList parts = PageTextParts(7);
    EXPECT_EQ(parts.join(QString()), whole);
    EXPECT_GT(parts.size(), 5);
    for (const QString &part : parts) {
        EXPECT_LE(part.size(), 7);
        EXPECT_FALSE(part.back().isHighSurrogate()) << part.toStdString();
    }
    // The sink may stop early. The part already asked for after the one it stopped at is dropped when it
    // comes: it reaches neither the window nor the command asked after it.
    sink.messages.clear();
    EXPECT_EQ(PageTextParts(7, false).size(), 1);
    EXPECT_EQ(Eval("6 * 7"), "42");
    QCoreApplication::processEvents();
    for (const QString &message : sink.messages)
        EXPECT_FALSE(message.contains(QLatin1String("\"type\":\"string\""))) << message.toStdString();
    // Without a body there is no text.
    Eval("document.body.remove(); 'ok'");
    EXPECT_TRUE(PageTextParts(7).isEmpty());

    // The page lets go of the text between two parts.
    ASSERT_TRUE(Navigate(Url("/form.html")));
    try {
        ReadPageTextInParts(
            [&](const QString &) {
                CDP_Send(g_CDPConn,
                         "{\"id\":" + QString::number(NextCDPId()) + ",\"sessionId\":\"" + StrGSession1 +
                             "\",\"method\":\"Runtime.releaseObjectGroup\",\"params\":{\"objectGroup\":"
                             "\"quorvel-page-text\"}}");
                return true;
            },
            3);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error &e) {
        EXPECT_TRUE(QString::fromUtf8(e.what()).startsWith("page text: ")) << e.what();
    }
}

// The page's own code cannot change what the program reads of its text, nor make the reading go on:
// the text is computed in a world of the program's own and read up to the length it had there.
TEST_F(PageTest, PageTextOutOfThePagesReach)
{
    ASSERT_TRUE(Navigate(Url("/form.html")));
    Eval("document.body.innerText = 'the page\\'s own text'; 'ok'");
    const QString whole = Eval("document.body.innerText");
    ASSERT_EQ(whole, "the page's own text");
    Eval("Object.defineProperty(HTMLElement.prototype, 'innerText', {configurable: true,"
         " get() { return 'forged text '.repeat(1000); }});"
         " String.prototype.slice = function () { return 'forged part '.repeat(1000); }; 'ok'");
    qint64 total = 0;
    QStringList parts;
    ReadPageTextInParts(
        [&](const QString &part) {
            parts.push_back(part);
            total += part.size();
            return total <= 10 * whole.size(); // a reading that would never end is cut here
        },
        5);
    EXPECT_EQ(parts.join(QString()).left(200).toStdString(), whole.toStdString());
}

// A text longer than the reading takes is refused before a part of it is read.
TEST_F(PageTest, PageTextPastItsCap)
{
    ASSERT_TRUE(Navigate(Url("/form.html")));
    Eval("document.body.innerText = '0123456789'; 'ok'");
    int parts = 0;
    const auto read = [&](qint64 cap) {
        ReadPageTextInParts([&](const QString &) { return ++parts > 0; }, 4, {}, cap);
    };
    read(10);
    EXPECT_EQ(parts, 3);
    parts = 0;
    try {
        read(9);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(QString::fromUtf8(e.what()), "page text: longer than 9 characters");
    }
    EXPECT_EQ(parts, 0);
}

// The size the reading announces before its first part is the page text's length and the number of its
// line ends that a CR LF rule must widen (a lone CR, a lone LF), whatever the line ends and wherever the
// parts cut them; what the parts carry is the same with and without it.
TEST_F(PageTest, PageTextSizeBeforeItsParts)
{
    struct Case {
        const char *name;
        const char *text; // a JavaScript string literal: the pre's text
    };
    const Case cases[] = {
        {"no_line_end", "'abc'"},
        {"lf", "'a\\nb\\nc'"},
        {"crlf", "'a\\r\\nb\\r\\n'"},
        {"lone_cr", "'a\\rb\\r'"},
        {"lf_first", "'\\nab'"},
        {"cr_last", "'ab\\r'"},
        {"mixed", "'\\r\\n\\n\\r\\r\\nx\\r\\n\\r'"},
        {"surrogates", "'\\u{1F600}\\n\\u{1F601}\\r'"},
        {"long", "'line\\r\\n'.repeat(300) + 'end\\n'.repeat(200)"},
        {"empty", "''"},
    };
    ASSERT_TRUE(Navigate(Url("/form.html")));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Eval(QStringLiteral("document.body.innerHTML = '';"
                            " document.body.appendChild(document.createElement('pre')).textContent = %1; 'ok'")
                 .arg(QString::fromUtf8(c.text)));
        const QString whole = Eval("document.body.innerText");
        qint64 lone = 0;
        for (qsizetype i = 0; i < whole.size(); ++i) {
            if ((whole[i] == u'\n' && (i == 0 || whole[i - 1] != u'\r')) ||
                (whole[i] == u'\r' && (i + 1 == whole.size() || whole[i + 1] != u'\n')))
                ++lone;
        }
        for (const int units : {3, kPageTextPartUnits}) {
            int sizes = 0;
            qint64 gotUnits = -1, gotLone = -1;
            QStringList parts;
            ReadPageTextInParts(
                [&](const QString &part) {
                    EXPECT_EQ(sizes, 1) << "a part before the size";
                    parts.push_back(part);
                    return true;
                },
                units,
                [&](qint64 u, qint64 l) {
                    ++sizes;
                    gotUnits = u;
                    gotLone = l;
                });
            EXPECT_EQ(sizes, 1);
            EXPECT_EQ(gotUnits, whole.size());
            EXPECT_EQ(gotLone, lone);
            EXPECT_EQ(parts, PageTextParts(units));
            EXPECT_EQ(parts.join(QString()), whole);
        }
    }
}
