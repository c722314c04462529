/*
 * Gives tests a DevTools session on a page of a running browser, with the window's part played by
 * an object that records what arrives. The reader thread posts its messages as Qt events, so they
 * are delivered while the UI thread pumps; MessageSink::event then keeps the text and passes it to
 * HandleCDPResponse, through which a waiting command gets its reply. The session lives in globals
 * such as g_CDPConn and StrGSession1, so the page tests reset it on both sides.
 */
#include "tests/cdp/cdpcore_fixture.h"

#include "cdp/cdp_commands.h"
#include "cdp/cdp_eval.h"
#include "cdp/cdp_reader_thread.h"
#include "cdp/cdp_session.h"
#include "cdp/devtools_names.h"
#include "cdp/devtools_session.h"
#include "cdp/ws_transport.h"
#include "platform/json_reader.h"
#include "platform/program_log.h"
#include "tests/support/chromium.h"

#include <QCoreApplication>
#include <QThread>

using namespace std::chrono_literals;

bool MessageSink::event(QEvent *e)
{
    auto *message = dynamic_cast<WindowMessage *>(e);
    if (!message)
        return QObject::event(e);
    if (message->message() != WM_CDPMSG) {
        other.push_back(message->message());
    } else if (message->wParam() == 1) {
        ++disconnects;
    } else {
        messages.push_back(message->text());
        // The text is kept and offered to the waiting command before onMessage runs, so a callback
        // already finds it in messages.
        HandleCDPResponse(message->text());
        if (onMessage)
            onMessage(message->text());
    }
    return true;
}

LogCapture::LogCapture()
{
    SetLogStatusSink(&context_, [this](const QString &line) { lines.push_back(line); });
}

// The sink's lambda holds this, so it has to be removed before lines goes away.
LogCapture::~LogCapture() { SetLogStatusSink(nullptr, {}); }

bool LogCapture::Saw(const QString &part, std::chrono::milliseconds timeout)
{
    return PumpUntil(
        [&] {
            for (const QString &line : lines)
                if (line.contains(part))
                    return true;
            return false;
        },
        timeout);
}

bool PumpUntil(const std::function<bool()> &ready, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        QCoreApplication::processEvents();
        if (ready())
            return true;
        // Testing the deadline after ready gives a timeout of 0 one pump and one check, which Saw
        // relies on by default.
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        QThread::msleep(5);
    }
}

SendTap::SendTap()
{
    SetCDPSendTap([this](const QString &text) { sent.push_back(text); });
}

SendTap::~SendTap() { SetCDPSendTap({}); }

void PageSessionTest::SetUp()
{
    DevTools().Reset();
    testsupport::HeadlessChromium &chrome = testsupport::HeadlessChromium::Shared();
    ASSERT_TRUE(chrome.running());
    targetId = OpenTestSession(chrome.browserWsUrl());
    ASSERT_FALSE(targetId.isEmpty());
}

QString OpenTestSession(const std::string &browserWsUrl)
{
    WS_Connect(g_CDPConn, QString::fromStdString(browserWsUrl));
    const int createId = NextCDPCmdId();
    // The reader thread is not started yet, so this reply is read straight from the connection;
    // StartCDPReaderThread has to come after it.
    const QString created =
        CDP_SendAndReadReply(g_CDPConn,
                             "{\"id\":" + QString::number(createId) +
                                 ",\"method\":\"Target.createTarget\",\"params\":{\"url\":\"about:blank\"}}",
                             createId);
    JsonDocument doc;
    doc.Parse(created);
    const QString target = JsonGetString(JsonGetObject(doc.RootObject(), "result"), "targetId");
    if (target.isEmpty()) {
        ADD_FAILURE() << "no page target: " << created.toStdString();
        return QString();
    }
    PrepareCDPPageSession(target);
    StartCDPReaderThread();
    // These are EXPECT because ASSERT needs a void function; the target is still returned, so that
    // TearDown can close it.
    EXPECT_FALSE(StrGSession1.isEmpty());
    EXPECT_TRUE(CDPReaderRunning());
    return target;
}

void PageSessionTest::TearDown() { EndTestSession(targetId); }

void EndTestSession(const QString &target)
{
    // TearDown runs even when SetUp failed halfway: without a target, a channel or a running
    // reader there is nothing to close or no answer to wait for.
    if (!target.isEmpty() && g_CDPConn.Channel && CDPReaderRunning()) {
        // Its answer is awaited: one still on its way when the session is reset would wait in the window's
        // queue and be taken for the answer of the next session's command of the same id.
        try {
            const int id = NextCDPId();
            CDP_SendAndWait(g_CDPConn,
                            "{\"id\":" + QString::number(id) +
                                ",\"method\":\"Target.closeTarget\",\"params\":{\"targetId\":\"" + target + "\"}}",
                            id, testsupport::kPatienceMs);
        } catch (const std::exception &) {}
    }
    DevTools().Reset();
}

bool PageSessionTest::Navigate(const QString &url)
{
    const int id = NextCDPId();
    const QString reply = CDP_SendAndWait(g_CDPConn,
                                          "{\"id\":" + QString::number(id) + ",\"sessionId\":\"" + StrGSession1 +
                                              "\",\"method\":\"Page.navigate\",\"params\":{\"url\":\"" + url + "\"}}",
                                          id, testsupport::kPatienceMs);
    if (!reply.contains(QLatin1String("\"frameId\""))) {
        ADD_FAILURE() << "Page.navigate to " << url.toStdString() << " answered: " << reply.toStdString();
        return false;
    }
    // A frameId does not mean that the page has loaded, so address and state are polled. The url
    // must be written as location.href reports it: a bare host without its trailing slash is
    // reported with one and would not match until the time is up.
    return PumpUntil([&] { return Eval("location.href + ' ' + document.readyState") == url + " complete"; });
}

QString PageSessionTest::Eval(const QString &expression)
{
    try {
        return EvalJS(g_CDPConn, StrGSession1, expression);
    } catch (const std::exception &e) {
        ADD_FAILURE() << "EvalJS(" << expression.toStdString() << "): " << e.what();
        return QString();
    }
}
