// Page tools against headless Chromium: captures written by the message processing, closing the session
// and reading the text of a PDF that the browser printed itself.
#include "cdp/cdp_commands.h"
#include "cdp/cdp_ids.h"
#include "cdp/cdp_message_processing.h"
#include "cdp/cdp_reader_thread.h"
#include "cdp/cdp_session.h"
#include "cdp/devtools_abort.h"
#include "cdp/devtools_names.h"
#include "cdp/devtools_session.h"
#include "pagetools/page_tools.h"
#include "pagetools/pdf_viewer.h"
#include "platform/json_reader.h"
#include "platform/run_outcome.h"
#include "platform/text_helpers.h"
#include "tests/cdp/cdpcore_fixture.h"
#include "tests/pagetools/page_tools_window.h"
#include "tests/support/chromium.h"
#include "tests/support/loopback_http.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>

using namespace std::chrono_literals;

namespace {

QByteArray ReadFileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// An answer the server gives only once the test lets it (or once the test's patience has run out).
class HeldAnswer
{
public:
    void Wait()
    {
        std::unique_lock lock(mutex_);
        released_.wait_for(lock, testsupport::kPatience, [this] { return free_; });
    }
    void Release()
    {
        {
            std::lock_guard lock(mutex_);
            free_ = true;
        }
        released_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool free_ = false;
};

class PageToolsLive : public PageSessionTest
{
protected:
    void SetUp() override
    {
        auto &routes = site.server();
        routes.set_keep_alive_max_count(1);
        routes.set_keep_alive_timeout(1);
        routes.Get("/page.html", [](const httplib::Request &, httplib::Response &res) {
            res.set_content("<!doctype html><html><head><link rel=\"icon\" href=\"data:,\"></head>"
                            "<body><p>Quorvel capture line</p><p>Gr&ouml;&szlig;e / 10</p></body></html>",
                            "text/html");
        });
        ASSERT_TRUE(site.Start());
        ASSERT_TRUE(tmp.isValid());
        PageSessionTest::SetUp();
    }

    void TearDown() override
    {
        // However the test ended, the server's threads are let go.
        if (held)
            held->Release();
        PageSessionTest::TearDown();
    }

    // /hold answers only once the test lets it (held->Release()).
    void HoldRoute()
    {
        held = std::make_shared<HeldAnswer>();
        site.server().Get("/hold", [answer = held](const httplib::Request &, httplib::Response &res) {
            answer->Wait();
            res.set_content("go on", "text/plain");
        });
    }

    // A capture stops being pending once the processing has dealt with its reply.
    bool WaitForCaptures()
    {
        return PumpUntil([] { return g_PendingCaptures.empty(); });
    }

    testsupport::LoopbackHttpServer site;
    std::shared_ptr<HeldAnswer> held;
    QTemporaryDir tmp;
    LogCapture log;
    PageToolsWindow window;
};

TEST_F(PageToolsLive, CapturesWrittenWhenTheRepliesArrive)
{
    ASSERT_TRUE(Navigate(QString::fromStdString(site.url("/page.html"))));
    SaveToPDF(tmp.path() + "/cap");
    SaveToPNG(tmp.path() + "/cap");
    ASSERT_TRUE(WaitForCaptures()) << log.lines.join('\n').toStdString();
    EXPECT_TRUE(ReadFileBytes(tmp.path() + "/cap.pdf").startsWith("%PDF-"));
    EXPECT_TRUE(ReadFileBytes(tmp.path() + "/cap.png").startsWith("\x89PNG\r\n\x1a\n"));
    EXPECT_TRUE(log.Saw("PDF saved: " + tmp.path() + "/cap.pdf"));
    EXPECT_TRUE(log.Saw("PNG saved: " + tmp.path() + "/cap.png"));
    EXPECT_TRUE(window.failures.isEmpty()) << window.failures.join('\n').toStdString();
}

// A second capture of a kind asked for before the first's reply replaces nothing: each is written.
TEST_F(PageToolsLive, EveryCaptureOfAKindIsWritten)
{
    ASSERT_TRUE(Navigate(QString::fromStdString(site.url("/page.html"))));
    ResetRunOutcome();
    SaveToPDF(tmp.path() + "/first.pdf");
    SaveToPDF(tmp.path() + "/second.pdf");
    SaveToPNG(tmp.path() + "/first.png");
    SaveToPNG(tmp.path() + "/second.png");
    ASSERT_TRUE(WaitForCaptures()) << log.lines.join('\n').toStdString();
    for (const char *name : {"first.pdf", "second.pdf"}) {
        EXPECT_TRUE(ReadFileBytes(tmp.path() + "/" + name).startsWith("%PDF-")) << name;
        EXPECT_TRUE(log.Saw("PDF saved: " + tmp.path() + "/" + name)) << name;
    }
    for (const char *name : {"first.png", "second.png"})
        EXPECT_TRUE(ReadFileBytes(tmp.path() + "/" + name).startsWith("\x89PNG\r\n\x1a\n")) << name;
    EXPECT_FALSE(OutputNotWritten()) << FirstOutputNotWritten().toStdString();
}

TEST_F(PageToolsLive, CloseSendsCloseTargetAndStopsTheReader)
{
    // Closing ends the browser itself: this test moves to a browser of its own.
    EndTestSession(targetId);
    targetId.clear();
    testsupport::HeadlessChromium chrome;
    std::string error;
    ASSERT_TRUE(chrome.Start(&error)) << error;
    const QString target = OpenTestSession(chrome.browserWsUrl());
    ASSERT_FALSE(target.isEmpty());
    ASSERT_EQ(g_TargetId, target);

    SendTap tap;
    log.lines.clear();
    CloseBrowserAndExit();

    ASSERT_EQ(tap.sent.size(), 1);
    const QString sent = tap.sent[0];
    JsonDocument doc;
    ASSERT_TRUE(doc.Parse(sent));
    EXPECT_GT(JsonGetInt(doc.RootObject(), "id"), 2000);
    EXPECT_EQ(sent,
              "{\"id\":" + JsonGetString(doc.RootObject(), "id") +
                  ",\"method\":\"Target.closeTarget\",\"params\":{\"targetId\":\"" + target + "\"}}");
    EXPECT_EQ(log.lines,
              QStringList({"Quit", "CloseBrowserAndExit - begin", "CloseBrowserAndExit - send: " + sent,
                           "CloseBrowserAndExit - WS closed"}));
    EXPECT_FALSE(CDPReaderRunning());
    EXPECT_FALSE(g_CDPConn.Channel);
    EXPECT_TRUE(PumpUntil([&] { return !window.other.empty(); }));
    EXPECT_EQ(window.other, std::vector<int>{WM_APP_CLOSE});

    // The browser the session launched does not outlive the program: Browser.close went out too.
    const std::string stat = "/proc/" + std::to_string(chrome.pid()) + "/stat";
    EXPECT_TRUE(PumpUntil([&] {
        QFile file(QString::fromStdString(stat));
        return !file.open(QIODevice::ReadOnly) || file.readAll().contains(") Z ");
    }));
}

// The close waits for every capture still on its way, and a stop request that comes meanwhile lets them
// come rather than abandoning them: the stop is carried out once they are written.
TEST_F(PageToolsLive, CloseWritesEveryPendingCaptureThoughAStopRequestComes)
{
    // Closing ends the browser itself: this test moves to a browser of its own.
    EndTestSession(targetId);
    targetId.clear();
    testsupport::HeadlessChromium chrome;
    std::string error;
    ASSERT_TRUE(chrome.Start(&error)) << error;
    ASSERT_FALSE(OpenTestSession(chrome.browserWsUrl()).isEmpty());
    ASSERT_TRUE(Navigate(QString::fromStdString(site.url("/page.html"))));
    ResetRunOutcome();

    // Queued before the captures are sent, so that it comes before their replies, inside the close's wait.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [] { AbortDevToolsWaits(); }, Qt::QueuedConnection);
    SaveToPDF(tmp.path() + "/first.pdf");
    SaveToPDF(tmp.path() + "/last.pdf");
    CloseBrowserAndExit();

    EXPECT_TRUE(DevToolsAborted());
    for (const char *name : {"first.pdf", "last.pdf"}) {
        EXPECT_TRUE(ReadFileBytes(tmp.path() + "/" + name).startsWith("%PDF-")) << name << "\n"
                                                                                << log.lines.join('\n').toStdString();
    }
    EXPECT_FALSE(log.Saw("was not written")) << log.lines.join('\n').toStdString();
    EXPECT_FALSE(OutputNotWritten()) << FirstOutputNotWritten().toStdString();
    EXPECT_FALSE(CDPReaderRunning());
    DevTools().Reset();
}

// A capture the browser does not answer within its bound (ReplyTimeout from its send) fails then and
// holds up no other: the next of its kind goes out and is written, and the first's file is never written,
// though its reply comes later. The page's first print waits in its beforeprint handler for a request the
// server answers only once the test lets it.
TEST_F(PageToolsLive, ACaptureNotAnsweredInTimeFailsAndTheNextGoesOut)
{
    HoldRoute();
    site.server().Get("/print-waits.html", [](const httplib::Request &, httplib::Response &res) {
        res.set_content("<!doctype html><body><p>A page whose first print waits</p><script>"
                        "let first = true; window.onbeforeprint = () => { if (!first) return; first = false;"
                        " const x = new XMLHttpRequest(); x.open('GET', '/hold', false); x.send(); };"
                        "</script></body>",
                        "text/html");
    });
    ASSERT_TRUE(Navigate(QString::fromStdString(site.url("/print-waits.html"))));
    ResetRunOutcome();
    SetCDPReplyLimit(1500ms);
    const QString first = tmp.path() + "/first.pdf";
    const QString second = tmp.path() + "/second.pdf";
    SaveToPDF(first);
    SaveToPDF(second);
    EXPECT_TRUE(log.Saw("PDF not saved: " + first + ": no answer within 1500 ms", testsupport::kPatience))
        << log.lines.join('\n').toStdString();
    SetCDPReplyLimit(testsupport::kPatience);
    held->Release();
    ASSERT_TRUE(WaitForCaptures()) << log.lines.join('\n').toStdString();
    EXPECT_TRUE(ReadFileBytes(second).startsWith("%PDF-")) << log.lines.join('\n').toStdString();
    EXPECT_FALSE(QFileInfo::exists(first));
    EXPECT_TRUE(OutputNotWritten());
    SetCDPReplyLimit(0ms);
    ResetRunOutcome();
}

// A capture is made of the page that asked for it or not at all: once the page has gone (here it leaves
// for a page of another site as its first print begins, and that print is held up until the other page
// is shown), neither the capture on its way nor the one waiting behind it is written, and each says why.
TEST_F(PageToolsLive, NoCaptureIsWrittenFromAnotherPage)
{
    HoldRoute();
    // Another site (localhost is not 127.0.0.1), so that the page it goes to is shown by another renderer
    // while this one still waits.
    const std::string elsewhere = "http://localhost:" + std::to_string(site.port()) + "/page.html";
    site.server().Get("/leaves-when-printed.html", [elsewhere](const httplib::Request &, httplib::Response &res) {
        res.set_content("<!doctype html><body><p>A page that leaves as it is printed</p><script>"
                        "window.onbeforeprint = () => { location.href = '" +
                            elsewhere +
                            "';"
                            " const x = new XMLHttpRequest(); x.open('GET', '/hold', false); x.send(); };"
                            "</script></body>",
                        "text/html");
    });
    ASSERT_TRUE(Navigate(QString::fromStdString(site.url("/leaves-when-printed.html"))));
    ResetRunOutcome();
    const QString first = tmp.path() + "/first.pdf";
    const QString second = tmp.path() + "/second.pdf";
    SaveToPDF(first);
    SaveToPDF(second);
    EXPECT_TRUE(log.Saw("parentId= url=" + QString::fromStdString(elsewhere), testsupport::kPatience))
        << log.lines.join('\n').toStdString();
    held->Release();
    ASSERT_TRUE(WaitForCaptures()) << log.lines.join('\n').toStdString();
    for (const QString &path : {first, second}) {
        EXPECT_TRUE(log.Saw("PDF not saved: " + path + ": the page that asked for it has gone"))
            << log.lines.join('\n').toStdString();
        EXPECT_FALSE(QFileInfo::exists(path));
    }
    EXPECT_TRUE(OutputNotWritten());
    ResetRunOutcome();
}

TEST_F(PageToolsLive, PdfTextWithoutViewer)
{
    ASSERT_TRUE(Navigate(QString::fromStdString(site.url("/page.html"))));
    // Runs before any test opens a PDF: a viewer stays listed for a while after its page was closed.
    const QString text = tmp.path() + "/none.txt";
    EXPECT_EQ(SavePDFText(text), R"({"ok":false,"error":"GetPDFText failed","path":")" + text + "\"}");
    EXPECT_FALSE(QFileInfo::exists(text));
    EXPECT_EQ(GetPDFText(), R"({"ok":false,"error":"attach failed"})");
    EXPECT_TRUE(log.Saw("AttachPdfViewerTarget: targetId not found"));
}

TEST_F(PageToolsLive, PdfTextOfAPrintedPage)
{
    ASSERT_TRUE(Navigate(QString::fromStdString(site.url("/page.html"))));
    const QString pdf = tmp.path() + "/doc.pdf";
    SaveToPDF(pdf);
    ASSERT_TRUE(WaitForCaptures());

    const QString text = tmp.path() + "/doc.txt";
    const QString answer = PDFtoText(pdf, text, StrGSession1);
    const QString prefix = "{\"ok\":true,\"path\":" + JsonStringLiteral(text) + ",\"textLen\":";
    EXPECT_TRUE(answer.startsWith(prefix)) << answer.toStdString() << "\n"
                                           << log.lines.filter("res = ").join('\n').toStdString();
    const QByteArray saved = ReadFileBytes(text);
    EXPECT_TRUE(saved.contains("Quorvel capture line\r\n")) << saved.toStdString();
    EXPECT_TRUE(saved.endsWith("\r\n"));
    EXPECT_FALSE(saved.contains("\n\n"));
    // The text length reported is the one the viewer read, including the line breaks it put in.
    EXPECT_GE(answer.mid(prefix.size()).chopped(1).toInt(), 30);

    EXPECT_TRUE(log.Saw("PDFtoText saveRes = " + answer));

    const QString viewerText = GetPDFText();
    EXPECT_TRUE(viewerText.startsWith("{\"ok\":true,\"textLen\":")) << viewerText.toStdString();
    EXPECT_TRUE(viewerText.contains(",\"text\":\"Quorvel capture line")) << viewerText.toStdString();
    EXPECT_TRUE(viewerText.contains("\"replyType\":")) << viewerText.toStdString();
    // The answer is pure ASCII: other characters as \u escapes, the slash escaped too.
    EXPECT_TRUE(viewerText.contains("Gr\\u00F6\\u00DFe \\/ 10")) << viewerText.toStdString();
    EXPECT_TRUE(saved.contains("Gr\xC3\xB6\xC3\x9F"
                               "e / 10\r\n"))
        << saved.toStdString();
    EXPECT_EQ(OpenPDF(pdf, StrGSession1),
              "{\"ok\":true,\"url\":\"file://" + pdf + "\",\"sessionId\":\"" + StrGSession1 + "\"}");
    EXPECT_TRUE(log.Saw("OpenPDF res = {\"id\":"));
}

} // namespace
