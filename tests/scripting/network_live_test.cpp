// Message processing against headless Chromium: a page from a loopback site with three resources and a
// missing one fills the request grid, and the page's main context is adopted and given the bridge.
#include "cdp/cdp_message_processing.h"
#include "cdp/cdp_reader_thread.h"
#include "cdp/devtools_names.h"
#include "cdp/devtools_session.h"
#include "cdp/net_request.h"
#include "cdp/network_grid.h"
#include "cdp/network_monitor.h"
#include "tests/cdp/cdpcore_fixture.h"
#include "tests/scripting/message_state.h"
#include "tests/support/loopback_http.h"

#include <QCoreApplication>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

using namespace std::chrono_literals;

namespace {

// The main window's window procedure as far as these tests need it: the load, console and top-level
// binding messages stay with the window, every other DevTools message goes to the processing.
class ProcessingWindow : public MainWindowReceiverScope
{
public:
    bool event(QEvent *e) override
    {
        auto *message = dynamic_cast<WindowMessage *>(e);
        if (!message || message->message() != WM_CDPMSG || message->wParam() != 0)
            return QObject::event(e);
        const QString text = message->takeText();
        if (text.contains(QLatin1String("\"method\":\"Runtime.consoleAPICalled\""))) {
            consoleLines += text;
            return true;
        }
        if (text.contains(QLatin1String("\"method\":\"Page.loadEventFired\"")) ||
            text.contains(QLatin1String("\"method\":\"Page.lifecycleEvent\"")) ||
            text.startsWith(QLatin1String("{\"method\":\"Runtime.bindingCalled\"")))
            return true;
        seen += text.left(120);
        try {
            ProcessCDPMessage(text);
        } catch (const std::exception &ex) {
            failures += QString::fromUtf8(ex.what());
        }
        return true;
    }

    QStringList consoleLines;
    QStringList failures;
    QStringList seen; // the start of every message handed to the processing
};

// The page session of PageSessionTest, with the processing window in place of the plain sink.
class NetworkLive : public PageSessionTest
{
protected:
    void SetUp() override
    {
        auto &routes = site.server();
        // The browser keeps idle and pre-opened connections; short waits on them keep the server's stop
        // from waiting out its default time-outs.
        routes.set_keep_alive_max_count(1);
        routes.set_keep_alive_timeout(1);
        routes.Get("/index.html", [](const httplib::Request &, httplib::Response &res) {
            res.set_content("<!doctype html><html><head><link rel=\"stylesheet\" href=\"/style.css\">"
                            "<script src=\"/app.js\"></script><link rel=\"icon\" href=\"data:,\"></head>"
                            "<body><p>hi</p><img src=\"/pic.png\"><img src=\"/missing.png\"></body></html>",
                            "text/html");
        });
        routes.Get("/style.css", [](const httplib::Request &, httplib::Response &res) {
            res.set_content("p { color: red }", "text/css");
        });
        routes.Get("/app.js", [](const httplib::Request &, httplib::Response &res) {
            res.set_content("var loaded = 1;", "text/javascript");
        });
        routes.Get("/pic.png", [](const httplib::Request &, httplib::Response &res) {
            res.set_content(std::string("\x89PNG\r\n\x1a\n", 8), "image/png");
        });
        // Addresses of a megabyte, then more requests than the monitor keeps, then word that it is done.
        routes.Get("/many.html", [](const httplib::Request &, httplib::Response &res) {
            res.set_content("<html><body>many<script>(async () => {"
                            "const long = '/n?' + 'a'.repeat(1 << 20);"
                            "for (let i = 0; i < 8; ++i) await fetch(long + i).catch(() => 0);"
                            "for (let b = 0; b < 55; ++b) await Promise.all(Array.from({length: 100}, (_, i) =>"
                            "  fetch('/n?b' + b + '_' + i).then(r => r.text()).catch(() => 0)));"
                            "await fetch('/done');})();</script></body></html>",
                            "text/html");
        });
        routes.Get("/n", [](const httplib::Request &, httplib::Response &res) { res.set_content("n", "text/plain"); });
        routes.Get("/done", [this](const httplib::Request &, httplib::Response &res) {
            done = true;
            res.set_content("done", "text/plain");
        });
        ASSERT_TRUE(site.Start());
        PageSessionTest::SetUp();
    }

    // What the runner's URL step does before it navigates: an empty table and grid, then the Network
    // domain with the cache off. The runner does not wait for the two replies; the test does, so that
    // the browser's domain switch cannot race the navigation.
    void StartMonitor()
    {
        g_NetRequests.clear();
        ResetNetworkGrid(&form.grid);
        InitNetworkGrid(form.grid);
        Command("Network.enable",
                R"({"maxTotalBufferSize":10485760,"maxResourceBufferSize":5242880,"maxPostDataSize":1048576})");
        Command("Network.setCacheDisabled", R"({"cacheDisabled":true})");
    }

    void Command(const QString &method, const QString &params)
    {
        const int id = NextCDPId();
        const QString reply = CDP_SendAndWait(g_CDPConn,
                                              "{\"id\":" + QString::number(id) + ",\"sessionId\":\"" + StrGSession1 +
                                                  "\",\"method\":\"" + method + "\",\"params\":" + params + "}",
                                              id, testsupport::kPatienceMs);
        EXPECT_TRUE(reply.contains(QLatin1String("\"result\""))) << method.toStdString() << ": " << reply.toStdString();
    }

    QString Url(const std::string &path) const { return QString::fromStdString(site.url(path)); }

    std::atomic<bool> done{false};
    testsupport::LoopbackHttpServer site;
    MainWindowStandIn form;
    ProcessingWindow window;
};

} // namespace

TEST_F(NetworkLive, PageLoadFillsTheGridAndTheMainContextGetsTheBridge)
{
    SendTap tap;
    StartMonitor();
    ASSERT_TRUE(Navigate(Url("/index.html")));

    const QStringList paths = {"/index.html", "/style.css", "/app.js", "/pic.png", "/missing.png"};
    const auto rowOf = [&](const QString &path) {
        for (int row = 1; row < form.grid.RowCount(); ++row)
            if (form.grid.Cell(6, row) == Url(path.toStdString()))
                return row;
        return -1;
    };
    const bool allFinished = PumpUntil([&] {
        for (const QString &path : paths) {
            const int row = rowOf(path);
            if (row < 0 || form.grid.Cell(1, row) != QLatin1String("Finished"))
                return false;
        }
        return true;
    });
    ASSERT_TRUE(allFinished) << form.Column(6).join(' ').toStdString() << " / "
                             << form.Column(1).join(' ').toStdString() << "\n"
                             << window.failures.join('\n').toStdString() << "\n"
                             << window.seen.join('\n').toStdString();

    struct Want {
        QString path;
        QString status;
        QString type;
        QString mime;
    };
    const Want wants[] = {
        {"/index.html", "200", "Document", "text/html"},
        {"/style.css", "200", "Stylesheet", "text/css"},
        {"/app.js", "200", "Script", "text/javascript"},
        {"/pic.png", "200", "Image", "image/png"},
        {"/missing.png", "404", "Image", ""},
    };
    for (const Want &w : wants) {
        SCOPED_TRACE(w.path.toStdString());
        const int row = rowOf(w.path);
        EXPECT_EQ(form.grid.Cell(0, row), QString::number(row));
        EXPECT_EQ(form.grid.Cell(2, row), "GET");
        EXPECT_EQ(form.grid.Cell(3, row), w.status);
        EXPECT_EQ(form.grid.Cell(4, row), w.type);
        EXPECT_EQ(form.grid.Cell(5, row), "127.0.0.1");
        if (!w.mime.isEmpty()) {
            EXPECT_EQ(form.grid.Cell(7, row), w.mime);
        }
        EXPECT_EQ(form.grid.Cell(8, row), "127.0.0.1");
        bool whole = false;
        EXPECT_GT(form.grid.Cell(9, row).toLongLong(&whole), 0);
        EXPECT_TRUE(whole) << form.grid.Cell(9, row).toStdString();
        const QString id = form.grid.Cell(10, row);
        EXPECT_EQ(g_NetRequests[id].State, "Finished");
    }
    EXPECT_EQ(rowOf("/index.html"), 1);
    // Rows are unique per request id.
    QStringList ids = form.Column(10);
    ids.removeDuplicates();
    EXPECT_EQ(ids.size(), form.grid.RowCount() - 1);

    // The main frame's default context was adopted and sent the bridge once; the page then ran the script
    // twice: once as a new document, once by the evaluation in its context.
    ASSERT_NE(g_mainContextId, 0);
    EXPECT_TRUE(g_BridgeInstalled[g_mainContextId]);
    QString origin;
    EXPECT_TRUE(ExecutionContextOrigin(g_mainContextId, &origin));
    EXPECT_EQ(origin, Url("/index.html").chopped(QStringLiteral("/index.html").size()));
    const QString install = ",\"method\":\"Runtime.evaluate\",\"params\":{\"expression\":\"(function () {";
    EXPECT_EQ(tap.sent.filter(install).size(), 1);
    EXPECT_TRUE(
        tap.sent.filter(install).value(0).endsWith(",\"contextId\":" + QString::number(g_mainContextId) + "}}"));
    EXPECT_EQ(Eval("typeof window.external.SaveToPDF + ' ' + typeof window.__external_resolve"), "function function");
    EXPECT_TRUE(PumpUntil([&] { return window.consoleLines.filter("CDP external bridge installed").size() == 2; }))
        << window.consoleLines.join('\n').toStdString();
    EXPECT_TRUE(window.failures.isEmpty()) << window.failures.join('\n').toStdString();
}

TEST_F(NetworkLive, NavigatingAgainStartsANewMainContext)
{
    StartMonitor();
    ASSERT_TRUE(Navigate(Url("/index.html")));
    ASSERT_TRUE(PumpUntil([] { return g_mainContextId != 0; })) << window.seen.join('\n').toStdString();
    const int first = g_mainContextId;
    ASSERT_TRUE(Navigate(Url("/style.css")));
    ASSERT_TRUE(PumpUntil([&] { return g_mainContextId != 0 && g_mainContextId != first; }));
    EXPECT_TRUE(g_BridgeInstalled[g_mainContextId]);
    EXPECT_EQ(g_BridgeInstalled.size(), 2u);
    EXPECT_TRUE(window.failures.isEmpty()) << window.failures.join('\n').toStdString();
}

// A page that fetches addresses of a megabyte and then thousands of small ones: the monitor keeps the
// first kNetRequestsKept request ids, each address cut after kNetTextKept characters, says once that it
// keeps no more, and shows an ordinary address whole.
TEST_F(NetworkLive, APagesRequestsAreKeptWithinTheirBounds)
{
    LogCapture log;
    StartMonitor();
    ASSERT_TRUE(Navigate(Url("/many.html")));
    constexpr int kRequests = 1 + 8 + 5500 + 1;
    const auto requestsSeen = [&] {
        return window.seen.filter(QStringLiteral("\"method\":\"Network.requestWillBeSent\",")).size();
    };
    // Thousands of requests take long on a loaded machine under a sanitizer: the wait is for the page to
    // go on asking, each next request within the test's patience, not for all of them within it.
    for (int seen = requestsSeen(); !(done.load() && seen >= kRequests); seen = requestsSeen()) {
        ASSERT_TRUE(PumpUntil([&] { return (done.load() && requestsSeen() >= kRequests) || requestsSeen() > seen; }))
            << "the page came to request " << requestsSeen() << " of " << kRequests << ", and no further";
    }

    EXPECT_EQ(g_NetRequests.size(), kNetRequestsKept);
    EXPECT_EQ(form.grid.RowCount(), static_cast<int>(kNetRequestsKept) + 1);
    qsizetype kept = 0;
    int cut = 0;
    for (const auto &[id, r] : g_NetRequests) {
        kept += r.Url.size();
        ASSERT_LE(r.Url.size(), kNetTextKept + 1) << id.toStdString();
        if (r.Url.endsWith(QChar(0x2026))) {
            ++cut;
            EXPECT_TRUE(r.Url.startsWith(Url("/n?aaaa"))) << r.Url.left(80).toStdString();
            EXPECT_EQ(r.Host, "127.0.0.1");
        }
    }
    EXPECT_EQ(cut, 8);
    for (int row = 1; row < form.grid.RowCount(); ++row)
        ASSERT_LE(form.grid.Cell(6, row).size(), kNetTextKept + 1) << row;
    EXPECT_LT(kept, qsizetype(8) * (kNetTextKept + 1) + qsizetype(kNetRequestsKept) * 64);
    // An ordinary address is shown as it is.
    EXPECT_TRUE(form.Column(6).contains(Url("/n?b0_0")));
    EXPECT_EQ(log.lines.filter(QStringLiteral("later ones are not kept")).size(), 1)
        << log.lines.join('\n').toStdString();
    EXPECT_TRUE(window.failures.isEmpty()) << window.failures.join('\n').toStdString();

    // The next page starts from an empty table, and the count of what was not kept is said.
    ClearNetworkRequests();
    EXPECT_TRUE(g_NetRequests.empty());
    EXPECT_EQ(log.lines
                  .filter(QRegularExpression(
                      QStringLiteral("^Network monitor: \\d+ requests of the last page were not kept$")))
                  .size(),
              1);
}
