#include "cdp/cdp_commands.h"

#include "cdp/browser_liveness.h"
#include "cdp/cdp_params.h"
#include "cdp/devtools_names.h"
#include "cdp/devtools_session.h"
#include "cdp/ws_transport.h"
#include "platform/json_reader.h"
#include "platform/program_log.h"
#include "platform/pumped_wait.h"
#include "platform/text_helpers.h"
#include "platform/ui_thread.h"
#include "platform/window_messages.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace {

CDPSendTap g_sendTap;                                           // UI thread
std::chrono::milliseconds g_replyLimit = kDefaultCDPReplyLimit; // UI thread
// When each WaitHandlingEvents under way gives up, the outermost first. UI thread.
std::vector<std::chrono::steady_clock::time_point> g_waitDeadlines;

// One wait's place in g_waitDeadlines for its lifetime.
class WaitDeadline
{
public:
    explicit WaitDeadline(std::chrono::milliseconds timeout)
    {
        g_waitDeadlines.push_back(std::chrono::steady_clock::now() + timeout);
    }
    ~WaitDeadline() { g_waitDeadlines.pop_back(); }
    WaitDeadline(const WaitDeadline &) = delete;
    WaitDeadline &operator=(const WaitDeadline &) = delete;
};

} // namespace

std::chrono::milliseconds CDPReplyLimit() { return g_replyLimit; }

void SetCDPReplyLimit(std::chrono::milliseconds limit)
{
    AssertUiThread("SetCDPReplyLimit");
    g_replyLimit = limit > std::chrono::milliseconds::zero() ? limit : kDefaultCDPReplyLimit;
}

void SetCDPSendTap(CDPSendTap tap)
{
    AssertUiThread("SetCDPSendTap");
    g_sendTap = std::move(tap);
}

void CDP_Send(TDevToolsConnection &conn, const QString &message)
{
    AssertUiThread("CDP_Send");
    if (g_sendTap)
        g_sendTap(message);
    WS_Send(conn, message);
}

namespace {

QString CommandText(int id, const QString *sessionId, const QString &method, const QString &params)
{
    QString text = QStringLiteral("{\"id\":") + QString::number(id);
    if (sessionId)
        text += QStringLiteral(",\"sessionId\":") + JsonStringLiteral(*sessionId);
    text += QStringLiteral(",\"method\":") + JsonStringLiteral(method);
    if (!params.isEmpty())
        text += QStringLiteral(",\"params\":") + params;
    return text + u'}';
}

} // namespace

QString BrowserCommandText(int id, const QString &method, const QString &params)
{
    return CommandText(id, nullptr, method, params);
}

QString SessionCommandText(int id, const QString &sessionId, const QString &method, const QString &params)
{
    return CommandText(id, &sessionId, method, params);
}

void CDP_SendCommand(const QString &method, const QString &params)
{
    AssertUiThread("CDP_SendCommand");
    CDP_Send(g_CDPConn, SessionCommandText(NextCDPCmdId(), StrGSession1, method, params));
}

QString CDP_ReceiveWithin(TDevToolsConnection &conn, std::chrono::milliseconds timeout, bool *closed)
{
    AssertUiThread("CDP_ReceiveWithin");
    QString text;
    const WsRecvResult result = WS_RecvWithin(conn, timeout, text);
    if (closed)
        *closed = result == WsRecvResult::Closed;
    if (result == WsRecvResult::Message)
        NoteCDPReplyId(TopLevelCDPMessageId(text));
    return text;
}

QString CDP_ReadReply(TDevToolsConnection &conn, int id, std::chrono::milliseconds timeout, bool *closed)
{
    AssertUiThread("CDP_ReadReply");
    Q_ASSERT(!CDPReaderRunning());
    if (closed)
        *closed = false;
    QElapsedTimer clock;
    clock.start();
    bool lastLook = false;
    for (;;) {
        const auto left = timeout - std::chrono::milliseconds(clock.elapsed());
        QString text;
        const WsRecvResult result = lastLook || left > std::chrono::milliseconds::zero()
            ? WS_RecvWithin(conn, lastLook ? std::chrono::milliseconds::zero() : std::min(left, kCDPLivenessInterval),
                            text)
            : WsRecvResult::TimedOut;
        if (result == WsRecvResult::Closed) {
            if (closed)
                *closed = true;
            return QString();
        }
        if (result == WsRecvResult::TimedOut) {
            // A browser that runs gets the whole time; one that stopped or went will never answer. One that
            // went has closed its pipe, which a last look tells apart from silence.
            if (!lastLook && left > kCDPLivenessInterval) {
                lastLook = BrowserCannotAnswer();
                continue;
            }
            MarkCDPReplyLate(id);
            return QString();
        }
        const int replyId = TopLevelCDPMessageId(text);
        NoteCDPReplyId(replyId);
        if (replyId == id)
            return text;
        // The browser answers a command it could not read with an error that carries no id; no other
        // reply will come for it.
        if (replyId < 0 && text.startsWith(QLatin1String("{\"error\":")))
            return text;
        DispatchCDPMessage(MainWindowReceiver(), replyId, std::move(text));
    }
}

QString CDP_SendAndReadReply(TDevToolsConnection &conn, const QString &message, int id, bool *closed)
{
    return CDP_SendAndReadReply(conn, message, id, CDPReplyLimit(), closed);
}

QString CDP_SendAndReadReply(TDevToolsConnection &conn, const QString &message, int id,
                             std::chrono::milliseconds timeout, bool *closed)
{
    AssertUiThread("CDP_SendAndReadReply");
    CDP_Send(conn, message);
    bool ended = false;
    const QString reply = CDP_ReadReply(conn, id, timeout, &ended);
    if (closed)
        *closed = ended;
    if (reply.isEmpty() && !ended)
        AppendLog("CDP_SendAndReadReply: no reply to id=" + QString::number(id) + " within " +
                  QString::number(timeout.count()) + " ms");
    return reply;
}

bool WaitHandlingEvents(const std::function<bool()> &settled, std::chrono::milliseconds timeout)
{
    AssertUiThread("WaitHandlingEvents");
    PumpedWaitScope pumpedWait;
    const WaitDeadline deadline(timeout);
    // Wakes the event loop when nothing else does, so that the time limit and the browser are looked at.
    QTimer pause;
    pause.setSingleShot(true);
    QElapsedTimer clock;
    clock.start();
    QElapsedTimer sinceLook;
    sinceLook.start();
    for (;;) {
        if (settled())
            return true;
        const qint64 left = timeout.count() - clock.elapsed();
        if (left <= 0)
            return false;
        if (sinceLook.elapsed() >= kCDPLivenessInterval.count()) {
            sinceLook.restart();
            CheckBrowserAfterSilence();
        }
        // Sleeps in the event loop until an event comes (the reader's posted message, or its wake-up when
        // it hands a reply over) and handles what came.
        pause.start(static_cast<int>(std::min<qint64>(left, kCDPLivenessInterval.count())));
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
}

bool EnclosingWaitOverdue()
{
    AssertUiThread("EnclosingWaitOverdue");
    const auto now = std::chrono::steady_clock::now();
    return g_waitDeadlines.size() > 1 &&
        std::any_of(g_waitDeadlines.begin(), g_waitDeadlines.end() - 1, [now](auto at) { return at <= now; });
}

namespace {

[[noreturn]] void ThrowReplyTimeout(const char *what, int id, std::chrono::milliseconds timeout)
{
    MarkCDPReplyLate(id);
    // What holds the page's scripts is the reason worth knowing.
    const QString text = QString::fromLatin1(what) + " timeout: no reply to id=" + QString::number(id) + " within " +
        QString::number(timeout.count()) + " ms" + DevTools().Ui.Page.DialogNote();
    AppendLog(text);
    throw std::runtime_error(text.toStdString());
}

[[noreturn]] void ThrowPageCrashed(const char *what, int id)
{
    MarkCDPReplyLate(id);
    const QString text =
        QString::fromLatin1(what) + ": the page has crashed (no reply to id=" + QString::number(id) + ")";
    AppendLog(text);
    throw std::runtime_error(text.toStdString());
}

void LogClosedBeforeReply(const char *what, int id)
{
    AppendLog(QString::fromLatin1(what) + ": connection closed before the reply to id=" + QString::number(id));
}

// Each CutPageWaits counts one up; a wait for the page that sees the count change under it ends. UI thread.
unsigned g_pageWaitCuts = 0;
QString g_pageWaitCutWhy;

[[noreturn]] void ThrowPageWaitCut(const char *what, int id)
{
    MarkCDPReplyLate(id);
    const QString text = QString::fromLatin1(what) + ": " + g_pageWaitCutWhy +
        " before the reply to id=" + QString::number(id) + DevTools().Ui.Page.DialogNote();
    AppendLog(text);
    throw std::runtime_error(text.toStdString());
}

struct RegisteredReply {
    CDPReplyRouter::Outcome outcome = CDPReplyRouter::Outcome::TimedOut;
    QString reply;
    bool pageCrashed = false;
    bool cut = false; // CutPageWaits ended the wait
};

// The reply to the command `waiter` registered before it was sent. While a reader exists it hands the
// reply over and the one wait handles the window's events meanwhile; a caller that waits for the page
// (`forPage`) also gives up once that page has crashed. Before the reader runs the reply is read from
// `conn` directly.
RegisteredReply AwaitRegisteredReply(TDevToolsConnection &conn, CDPReplyRouter::Waiter &waiter,
                                     std::chrono::milliseconds timeout, bool forPage)
{
    RegisteredReply got;
    const unsigned cutsBefore = g_pageWaitCuts;
    if (g_CDPReader) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        WaitHandlingEvents(
            [&] {
                std::chrono::steady_clock::time_point handedAt;
                got.outcome = waiter.Wait(std::chrono::milliseconds::zero(), &got.reply, &handedAt);
                // A reply handed over after the limit is late, also when what ran inside this wait (a
                // bridge call's work, ended because this wait was overdue) kept it from being looked at
                // sooner: the caller's time was up before it came.
                if (got.outcome == CDPReplyRouter::Outcome::Reply && handedAt > deadline) {
                    got.outcome = CDPReplyRouter::Outcome::TimedOut;
                    got.reply.clear();
                    AppendLog("CDP: reply to id=" + QString::number(waiter.id()) + " came after its wait's limit");
                    return true;
                }
                if (got.outcome != CDPReplyRouter::Outcome::TimedOut)
                    return true;
                got.pageCrashed = forPage && DevTools().Ui.Page.Crashed;
                got.cut = forPage && g_pageWaitCuts != cutsBefore;
                return got.pageCrashed || got.cut;
            },
            timeout);
        return got;
    }
    bool closed = false;
    got.reply = CDP_ReadReply(conn, waiter.id(), timeout, &closed);
    if (closed)
        got.outcome = CDPReplyRouter::Outcome::Closed;
    else if (!got.reply.isEmpty())
        got.outcome = CDPReplyRouter::Outcome::Reply;
    return got;
}

} // namespace

QString CDP_SendAndWait(TDevToolsConnection &conn, const QString &message, int id, int timeoutMs)
{
    AssertUiThread("CDP_SendAndWait");
    CDPReplyRouter::Waiter waiter(g_PendingCDP, id); // before the send: a fast reply must find it
    CDP_Send(conn, message);
    const RegisteredReply got =
        AwaitRegisteredReply(conn, waiter, std::chrono::milliseconds(std::max(timeoutMs, 0)), false);
    switch (got.outcome) {
    case CDPReplyRouter::Outcome::Reply:
        return got.reply;
    case CDPReplyRouter::Outcome::Closed:
        return QString::fromLatin1(kCDPDisconnectedReply);
    case CDPReplyRouter::Outcome::TimedOut:
        break;
    }
    MarkCDPReplyLate(id);
    CheckBrowserAfterSilence();
    return QString::fromLatin1(kCDPTimeoutReply);
}

void HandleCDPResponse(const QString &message)
{
    AssertUiThread("HandleCDPResponse");
    JsonDocument doc;
    doc.Parse(message);
    const JsonValue *idValue = JsonFindMember(doc.RootObject(), "id");
    HandleCDPResponse(idValue ? TextToIntDef(JsonMemberText(*idValue), -1) : -1, message);
}

void HandleCDPResponse(int id, const QString &message)
{
    AssertUiThread("HandleCDPResponse");
    // The reader hands a waited-for reply over before it would post it; what still finds its waiter here
    // came some other way (nested in a message of a session attached without flattening).
    QString reply = message;
    if (g_PendingCDP.Deliver(id, reply))
        AppendLog("HandleCDPResponse matched id=" + QString::number(id));
}

QString AwaitOwnReply(TDevToolsConnection &conn, CDPReplyRouter::Waiter &waiter, std::chrono::milliseconds timeout,
                      const char *what)
{
    AssertUiThread("AwaitOwnReply");
    const int id = waiter.id();
    const RegisteredReply got = AwaitRegisteredReply(conn, waiter, timeout, true);
    switch (got.outcome) {
    case CDPReplyRouter::Outcome::Reply:
        return got.reply;
    case CDPReplyRouter::Outcome::Closed:
        LogClosedBeforeReply(what, id);
        return QString();
    case CDPReplyRouter::Outcome::TimedOut:
        break;
    }
    if (got.pageCrashed)
        ThrowPageCrashed(what, id);
    if (got.cut)
        ThrowPageWaitCut(what, id);
    ThrowReplyTimeout(what, id, timeout);
}

void CutPageWaits(const QString &why)
{
    AssertUiThread("CutPageWaits");
    ++g_pageWaitCuts;
    g_pageWaitCutWhy = why;
}

QString BuildNavigateMessage(int id, const QString &sessionId, const QString &url)
{
    return SessionCommandText(id, sessionId, QStringLiteral("Page.navigate"), CDPParams().Add("url", url).Text());
}
