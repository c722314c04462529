#include "cdp/cdp_session.h"

#include "cdp/bridge_script.h"
#include "cdp/browser_downloads.h"
#include "cdp/cdp_commands.h"
#include "cdp/cdp_params.h"
#include "cdp/cdp_reader_thread.h"
#include "cdp/chrome_process.h"
#include "cdp/devtools_abort.h"
#include "cdp/devtools_names.h"
#include "cdp/devtools_session.h"
#include "cdp/ws_transport.h"
#include "platform/json_reader.h"
#include "platform/program_end.h"
#include "platform/program_log.h"
#include "platform/ui_thread.h"
#include "platform/window_messages.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

namespace {

std::function<void(const QString &)> g_memoSink; // UI thread
// How often the running session's browser is looked at (DevToolsSession::UiState::BrowserWatch).
constexpr int kBrowserWatchMs = 1000;

constexpr int kTargetPhaseMs = 8000;
constexpr int kPollPauseMs = 100;

[[noreturn]] void Fail(const QString &message) { throw std::runtime_error(message.toStdString()); }

QString Id(int id) { return QString::number(id); }

// The bridge has to be registered before the first navigation: Page.navigate is carried out by the
// browser process and can overtake a registration that the page's renderer has not handled yet, leaving
// the first document without the bridge (or without the network rules of the session). So the start
// reads (bounded) until every reply has come; anything else that arrives meanwhile is dispatched as the
// reader would.
void AwaitBridgeRegistration(std::vector<int> ids)
{
    const std::chrono::milliseconds limit = CDPReplyLimit();
    QElapsedTimer clock;
    clock.start();
    while (!ids.empty()) {
        const auto left = limit - std::chrono::milliseconds(clock.elapsed());
        bool closed = false;
        const QString text = left > std::chrono::milliseconds::zero()
            ? CDP_ReceiveWithin(g_CDPConn, std::min(left, kCDPLivenessInterval), &closed)
            : QString();
        if (text.isEmpty() && !closed && left > kCDPLivenessInterval && !BrowserCannotAnswer())
            continue;
        if (text.isEmpty()) {
            for (const int id : ids)
                MarkCDPReplyLate(id);
            if (!closed)
                AppendLog("PrepareCDPPageSession: no reply to the bridge registration within " +
                          QString::number(limit.count()) + " ms");
            return;
        }
        const int id = TopLevelCDPMessageId(text);
        const auto it = std::find(ids.begin(), ids.end(), id);
        if (it != ids.end())
            ids.erase(it);
        else
            DispatchCDPMessage(MainWindowReceiver(), id, text);
    }
}

// Milliseconds left of a phase that started at `clock`, at least 1 so that a read always happens once
// the clock test has let it through.
std::chrono::milliseconds LeftOf(const QElapsedTimer &clock, int timeoutMs)
{
    const qint64 left = timeoutMs - clock.elapsed();
    return std::chrono::milliseconds(left > 0 ? left : 1);
}

// Sends Target.getTargets and parses its reply; empty when the phase ran out first (a reply that comes
// later is dropped, never taken for the next command's).
QString PollTargets(TDevToolsConnection &conn, const QString &urlFilter, const QElapsedTimer &clock, int timeoutMs)
{
    const int id = NextCDPCmdId();
    CDP_Send(conn, BrowserCommandText(id, QStringLiteral("Target.getTargets")));
    bool closed = false;
    const QString reply = CDP_ReadReply(conn, id, LeftOf(clock, timeoutMs), &closed);
    if (reply.isEmpty() && !closed)
        return QString();
    return ParseGetTargets(reply, urlFilter);
}

QString PollPhase(TDevToolsConnection &conn, const QString &urlFilter, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeoutMs && !BrowserCannotAnswer()) {
        const QString id = PollTargets(conn, urlFilter, clock, timeoutMs);
        if (!id.isEmpty())
            return id;
        QThread::msleep(kPollPauseMs);
    }
    return QString();
}

QString TextBehind(const QString &text, const QString &marker, bool *found)
{
    const qsizetype at = text.indexOf(marker);
    *found = at >= 0;
    if (at < 0)
        return QString();
    const qsizetype start = at + marker.size();
    const qsizetype end = text.indexOf(u'"', start);
    return end < 0 ? QString() : text.mid(start, end - start);
}

// The page target that a Target.targetCreated event announces; empty for any other message.
QString CreatedPageTarget(const QString &message)
{
    if (!message.contains(QLatin1String("\"method\":\"Target.targetCreated\"")) ||
        !message.contains(QLatin1String("\"type\":\"page\"")))
        return QString();
    bool found = false;
    return TextBehind(message, QStringLiteral("\"targetId\":\""), &found);
}

// Chromium announces the pages it already has before it answers Target.setDiscoverTargets, and the answer
// may come before or after them: every message is looked at, and each goes on to where the reader would
// have sent it.
QString DiscoverPhase(TDevToolsConnection &conn, int timeoutMs)
{
    CDP_Send(conn,
             BrowserCommandText(NextCDPCmdId(), QStringLiteral("Target.setDiscoverTargets"),
                                CDPParams().Add("discover", true).Text()));
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeoutMs) {
        bool closed = false;
        const QString message =
            CDP_ReceiveWithin(conn, std::min(LeftOf(clock, timeoutMs), kCDPLivenessInterval), &closed);
        if (closed || (message.isEmpty() && BrowserCannotAnswer()))
            return QString();
        if (message.isEmpty())
            continue;
        const QString page = CreatedPageTarget(message);
        DispatchCDPMessage(MainWindowReceiver(), TopLevelCDPMessageId(message), message);
        if (!page.isEmpty())
            return page;
    }
    return QString();
}

QString SystemErrorText(int error) { return QString::fromStdString(std::generic_category().message(error)); }

bool SameLaunch(const ChromeLaunch &a, const ChromeLaunch &b)
{
    return a.ExePath == b.ExePath && a.UserDataDir == b.UserDataDir && a.ShowBrowserWindow == b.ShowBrowserWindow;
}

// Launches the browser onto g_CDPConn: true with hChromeProcess set and the pipe abortable, false with the
// errno value in *error and nothing changed.
bool LaunchOntoSession(CDPSessionState &s, const ChromeLaunch &launch, int *error)
{
    std::shared_ptr<ChildProcess> process;
    // The browser is reached through its pipe, never through a port that whoever answers first could
    // stand in for, or that any local user could drive.
    // Its temporary folder is cleared by EndCDPSession once the browser has ended, however it went.
    if (!LaunchChrome(launch, &process, error, g_CDPConn, &DevTools().Ui.ChromeTemp))
        return false;
    s.hChromeProcess = process;
    SetAbortableChannel(g_CDPConn.Channel);
    return true;
}

// The browser of a start: the one launched ahead with the same settings, else one launched now.
bool BrowserForStart(CDPSessionState &s, const ChromeLaunch &launch, int *error)
{
    const std::optional<BrowserLaunchedAhead> ahead = std::exchange(s.LaunchedAhead, std::nullopt);
    if (ahead && SameLaunch(ahead->Launch, launch)) {
        *error = ahead->Error;
        return ahead->Error == 0;
    }
    if (ahead && ahead->Error == 0)
        EndCDPSession();
    return LaunchOntoSession(s, launch, error);
}

// A stop request ended the start. Ending its browser is the program's end under way: the stop is being
// carried out, however long the browser takes to go, and is not to be taken for one nobody took up.
void EndSessionOfAStoppedStart()
{
    NoteProgramEndBegun();
    EndCDPSession();
}

} // namespace

void SetCDPMemoSink(std::function<void(const QString &)> sink)
{
    AssertUiThread("SetCDPMemoSink");
    g_memoSink = std::move(sink);
}

void AddMemo1Line(const QString &line)
{
    AssertUiThread("AddMemo1Line");
    if (g_memoSink)
        g_memoSink(line);
}

QString ParseGetTargets(const QString &replyJson, const QString &urlFilter)
{
    JsonDocument doc;
    if (!doc.Parse(replyJson))
        Fail(QStringLiteral("getTargets: JSON parse error"));
    const JsonValue *result = JsonGetObject(doc.RootObject(), "result");
    const JsonValue *infos = JsonFindMember(result, "targetInfos");
    if (!infos || !infos->IsArray())
        Fail(QStringLiteral("getTargets: targetInfos missing"));
    QString first;
    for (const JsonValue &info : infos->GetArray()) {
        const JsonValue *type = JsonFindMember(&info, "type");
        const JsonValue *targetId = JsonFindMember(&info, "targetId");
        if (!type || !type->IsString() || JsonMemberText(*type) != QLatin1String("page") || !targetId ||
            !targetId->IsString())
            continue;
        const JsonValue *url = JsonFindMember(&info, "url");
        const QString urlText = url && url->IsString() ? JsonMemberText(*url) : QString();
        if (!urlFilter.isEmpty() && urlText.contains(urlFilter))
            return JsonMemberText(*targetId);
        if (first.isEmpty())
            first = JsonMemberText(*targetId);
    }
    return first;
}

QString FindOrCreatePageTarget(TDevToolsConnection &conn, const QString &urlFilter, int timeoutMs)
{
    AssertUiThread("FindOrCreatePageTarget");
    QString id = PollPhase(conn, urlFilter, timeoutMs);
    if (!id.isEmpty())
        return id;
    // Its reply is only awaited, not used: the new page is found by the polls that follow.
    const int createId = NextCDPCmdId();
    CDP_SendAndReadReply(conn,
                         BrowserCommandText(createId, QStringLiteral("Target.createTarget"),
                                            CDPParams().Add("url", "about:blank").Text()),
                         createId, std::chrono::milliseconds(timeoutMs));
    id = PollPhase(conn, urlFilter, timeoutMs);
    if (!id.isEmpty())
        return id;
    return DiscoverPhase(conn, timeoutMs);
}

QString AttachToTarget(TDevToolsConnection &conn, const QString &targetId)
{
    AssertUiThread("AttachToTarget");
    const int id = NextCDPCmdId();
    const QString reply =
        CDP_SendAndReadReply(conn,
                             BrowserCommandText(id, QStringLiteral("Target.attachToTarget"),
                                                CDPParams().Add("targetId", targetId).Add("flatten", true).Text()),
                             id);
    bool found = false;
    const QString session = TextBehind(reply, QStringLiteral("\"sessionId\":\""), &found);
    if (!found)
        Fail(QStringLiteral("sessionId not found"));
    return session;
}

void PrepareCDPPageSession(const QString &targetId)
{
    AssertUiThread("PrepareCDPPageSession");
    g_TargetId = targetId;
    const QString session = AttachToTarget(g_CDPConn, targetId);
    StrGSession1 = session;

    CDP_Send(g_CDPConn, SessionCommandText(NextCDPCmdId(), session, QStringLiteral("Page.enable")));
    CDP_Send(g_CDPConn, SessionCommandText(NextCDPCmdId(), session, QStringLiteral("Runtime.enable")));
    const int scriptId = NextCDPCmdId();
    CDP_Send(
        g_CDPConn,
        SessionCommandText(scriptId, StrGSession1, QStringLiteral("Page.addScriptToEvaluateOnNewDocument"),
                           CDPParams().Add("source", BridgeScriptSource(QString::fromUtf8(g_BridgeScript))).Text()));
    ReserveCDPId(kCDPAddBindingId);
    // Written out whole: the blank before "method" is part of this command's fixed form.
    CDP_Send(g_CDPConn,
             "{\"id\":" + Id(kCDPAddBindingId) + ",\"sessionId\":\"" + StrGSession1 +
                 "\", \"method\":\"Runtime.addBinding\",\"params\":{\"name\":\"nativeHost\"}}");
    // Every page of the session comes from its server: neither a service worker nor a cached copy that
    // an earlier page of the same address left in the profile (another account may have served that
    // address then) may stand in for it. The browser honours both only while the Network domain is on.
    const int networkId = NextCDPCmdId();
    CDP_Send(g_CDPConn, SessionCommandText(networkId, session, QStringLiteral("Network.enable")));
    const int bypassId = NextCDPCmdId();
    CDP_Send(g_CDPConn,
             SessionCommandText(bypassId, session, QStringLiteral("Network.setBypassServiceWorker"),
                                CDPParams().Add("bypass", true).Text()));
    const int cacheId = NextCDPCmdId();
    CDP_Send(g_CDPConn,
             SessionCommandText(cacheId, session, QStringLiteral("Network.setCacheDisabled"),
                                CDPParams().Add("cacheDisabled", true).Text()));
    // A download that a page starts by itself goes into the program folder, not the user's.
    const int downloadId = NextCDPCmdId();
    CDP_Send(g_CDPConn, PageDownloadBehaviorCommand(downloadId, PreparePageDownloadFolder()));
    AwaitBridgeRegistration({scriptId, kCDPAddBindingId, networkId, bypassId, cacheId, downloadId});
}

void LaunchBrowserAhead()
{
    AssertUiThread("LaunchBrowserAhead");
    CDPSessionState &s = DevTools().Ui.Session;
    if (s.CDPReady || s.LaunchedAhead || g_CDPConn.Channel || DevToolsAborted())
        return;
    const ChromeLaunch launch{s.ChromePath, s.ProfileDir, s.ShowBrowserWindow};
    int error = 0;
    LaunchOntoSession(s, launch, &error);
    s.LaunchedAhead = BrowserLaunchedAhead{launch, error};
}

bool InitCDPOnce()
{
    AssertUiThread("InitCDPOnce");
    CDPSessionState &s = DevTools().Ui.Session;
    const ChromeLaunch launch{s.ChromePath, s.ProfileDir, s.ShowBrowserWindow};
    if (s.CDPReady)
        return true;
    // `told` adds to the logged line what whoever started the program needs besides it.
    const auto failed = [&s](const QString &line, const QString &told = QString()) {
        AppendLog(line);
        s.StartError = line + told;
        return false;
    };
    const QString browser = s.ChromePath.isEmpty()
        ? QStringLiteral("no browser: [Browser] ChromePath is empty")
        : QStringLiteral("the browser ") + s.ChromePath + QStringLiteral(" that [Browser] ChromePath names");
    if (DevToolsAborted()) {
        failed(QStringLiteral("InitCDPOnce Error: the program is stopping"));
        // A browser launched ahead would outlive the program.
        EndSessionOfAStoppedStart();
        return false;
    }
    try {
        int error = 0;
        if (!BrowserForStart(s, launch, &error))
            return failed(QString::fromUtf8("Chrome起動に失敗: ") + SystemErrorText(error),
                          QStringLiteral(" (") + browser + u')');

        // The first answer shows that the browser came up on its pipe; it has the same time to give it
        // as it would have had to open its DevTools port.
        ReserveCDPId(kCDPGetVersionId);
        CDP_Send(g_CDPConn, BrowserCommandText(kCDPGetVersionId, QStringLiteral("Browser.getVersion")));
        bool closed = false;
        const QString version = CDP_ReadReply(g_CDPConn, kCDPGetVersionId, kBrowserStartTimeout, &closed);
        if (version.isEmpty() && !closed && !DevToolsAborted()) {
            failed(QString::fromUtf8(kBrowserStartTimeoutLine),
                   QStringLiteral(" (") + browser + QStringLiteral(" gave no first answer within ") +
                       QString::number(kBrowserStartTimeout.count() / 1000) + QStringLiteral(" s)"));
            EndCDPSession();
            return false;
        }
        if (version.isEmpty() && DevToolsAborted())
            Fail(QStringLiteral("the program is stopping"));
        if (version.isEmpty()) {
            const QString why = WS_LastError(g_CDPConn);
            Fail("the browser did not answer on its DevTools pipe" + (why.isEmpty() ? QString() : ": " + why));
        }
        AddMemo1Line(version);

        const QString targetId = FindOrCreatePageTarget(g_CDPConn, QString(), kTargetPhaseMs);
        if (targetId.isEmpty())
            Fail(QString::fromUtf8("page target が取得できませんでした"));
        PrepareCDPPageSession(targetId);

        StartCDPReaderThread();
        QPointer<QTimer> &watch = DevTools().Ui.BrowserWatch;
        if (!watch && QCoreApplication::instance()) {
            watch = new QTimer(QCoreApplication::instance());
            QObject::connect(watch.data(), &QTimer::timeout, [] { CheckBrowserAfterSilence(); });
            watch->start(kBrowserWatchMs);
        }
        s.CDPReady = true;
        s.StartError.clear();
        PostToMainWindow(WM_APP_ADVANCE);
        AppendLog("CDP Ready & WM_APP_ADVANCE posted");
        return true;
    } catch (const std::exception &e) {
        // A stop request shuts the pipe down, so whatever step of the start it meets fails on its own
        // terms; the stop is the reason.
        failed("InitCDPOnce Error: " +
               (DevToolsAborted() ? QStringLiteral("the program is stopping") : QString::fromUtf8(e.what())));
        // A half-started session is of no use, and its browser would outlive the program.
        if (DevToolsAborted())
            EndSessionOfAStoppedStart();
        else
            EndCDPSession();
        return false;
    }
}
