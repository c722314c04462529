#include "pagetools/page_tools.h"

#include "cdp/capture_requests.h"
#include "cdp/cdp_commands.h"
#include "cdp/cdp_ids.h"
#include "cdp/cdp_message_processing.h"
#include "cdp/cdp_params.h"
#include "cdp/cdp_reader_thread.h"
#include "cdp/cdp_session.h"
#include "cdp/devtools_abort.h"
#include "cdp/devtools_names.h"
#include "cdp/devtools_session.h"
#include "pagetools/tool_paths.h"
#include "platform/app_paths.h"
#include "platform/program_log.h"
#include "platform/run_outcome.h"
#include "platform/ui_thread.h"

#include <QDir>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <vector>

namespace {

struct CaptureKind {
    PendingCapture::Kind kind;
    const char *defaultName;
    const char *extension;
    const char *method;
    CDPParams params;
};

// The extension of the final component, dot included; empty when that component has no dot.
qsizetype ExtensionStart(const QString &path)
{
    const qsizetype dot = path.lastIndexOf(u'.');
    if (dot < 0 || dot < path.lastIndexOf(u'/'))
        return -1;
    return dot;
}

// A capture that cannot even be asked for is an output the run does not write: said now, as a reply
// that cannot be saved is.
void CaptureNotAsked(const CaptureKind &kind, const QString &path, const QString &why)
{
    const QString line = QString::fromLatin1(CaptureTextsOf(kind.kind).notMade) + path + QStringLiteral(": ") + why;
    AppendLog(line);
    NoteOutputNotWritten(line);
}

// The reply is written by ProcessCDPMessage. Every request is kept until its own reply, however many of a
// kind are asked for; they go out one at a time (SendWaitingCaptures).
void Capture(const QString &given, const CaptureKind &kind)
{
    QString path;
    try {
        path = ResolveCapturePath(given, QString::fromLatin1(kind.defaultName), QString::fromLatin1(kind.extension));
    } catch (const std::exception &e) {
        CaptureNotAsked(kind, given, QString::fromUtf8(e.what()));
        return;
    }
    if (path.isEmpty()) {
        CaptureNotAsked(kind, given, QStringLiteral("the path holds a character that paths may not contain"));
        return;
    }
    const int id = NextCDPCmdId();
    g_PendingCaptures.push_back(
        {kind.kind,
         id,
         path,
         SessionCommandText(id, StrGSession1, QString::fromLatin1(kind.method), kind.params.Text()),
         false,
         DevTools().Ui.Page.Documents,
         {}});
    SendWaitingCaptures(kind.kind);
}

} // namespace

QString ResolveCapturePath(const QString &given, const QString &defaultName, const QString &extension)
{
    QString refusal;
    QString path = ResolveOutputPath(given.isEmpty() ? defaultName : given, &refusal);
    if (path.isEmpty()) {
        if (refusal == QLatin1String(kForbiddenPathCharRefusal))
            return QString();
        throw std::invalid_argument(refusal.toStdString());
    }
    const qsizetype dot = ExtensionStart(path);
    if (dot < 0)
        path += extension;
    else if (path.mid(dot).toLower() != extension)
        path = path.left(dot) + extension;
    const QString folder = PathFolderPart(path);
    if (!folder.isEmpty() && !QDir(folder).exists())
        QDir().mkpath(folder);
    return path;
}

CaptureWaitEnd WaitForPendingCaptures(std::chrono::milliseconds bound, bool throughStopRequest)
{
    AssertUiThread("WaitForPendingCaptures");
    CaptureWaitEnd end = CaptureWaitEnd::AllAnswered;
    if (g_PendingCaptures.empty())
        return end;
    if (!g_CDPConn.Channel || !CDPReaderRunning())
        return CaptureWaitEnd::NoConnection;
    // The reader gives up an id when the reply arrives and posts the reply after that: once no reply is
    // outstanding, one more round of events has handled the last one.
    bool allReplied = false;
    const bool settled = WaitHandlingEvents(
        [&] {
            // The reader releases every waiter before it posts the browser's loss: that post is taken here,
            // so that the loss (not only the missing file) decides the run's status.
            if (CDPReaderEnded()) {
                end = CaptureWaitEnd::BrowserLost;
                return DevTools().Ui.Session.BrowserLost;
            }
            if (DevTools().Ui.Page.Crashed) {
                end = CaptureWaitEnd::PageCrashed;
                return true;
            }
            if (!throughStopRequest && DevToolsAborted()) {
                end = CaptureWaitEnd::StopRequest;
                return true;
            }
            if (g_PendingCaptures.empty() || allReplied)
                return true;
            allReplied = std::none_of(g_PendingCaptures.begin(), g_PendingCaptures.end(),
                                      [](const PendingCapture &capture) { return IsCDPIdReserved(capture.requestId); });
            return false;
        },
        bound);
    if (!settled)
        return CaptureWaitEnd::BoundReached;
    if (end == CaptureWaitEnd::AllAnswered && !g_PendingCaptures.empty())
        end = CaptureWaitEnd::BoundReached;
    return end;
}

void SaveToPDF(const QString &path)
{
    AssertUiThread("SaveToPDF");
    Capture(path,
            {PendingCapture::Pdf, "output.pdf", ".pdf", "Page.printToPDF", CDPParams().Add("printBackground", true)});
}

void SaveToPNG(const QString &path)
{
    AssertUiThread("SaveToPNG");
    Capture(path,
            {PendingCapture::Png, "output.png", ".png", "Page.captureScreenshot",
             CDPParams().Add("format", "png").Add("fromSurface", true)});
}
