#include "cdp/browser_downloads.h"

#include "cdp/cdp_commands.h"
#include "cdp/cdp_params.h"
#include "cdp/devtools_names.h"
#include "cdp/devtools_session.h"
#include "platform/app_paths.h"
#include "platform/log_flood.h"
#include "platform/private_files.h"
#include "platform/program_log.h"
#include "platform/ui_thread.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTimer>

#include <chrono>
#include <numeric>

namespace {

// The file a download of id `guid` becomes: the browser names it by its id ("allowAndName"), so that no
// page picks a name in the program folder.
QString DownloadPath(const QString &guid) { return AppDir() + QStringLiteral("downloads/") + guid; }

constexpr std::chrono::seconds kLeftOverRecheck{2};

PageDownloadTally &Tally() { return DevTools().Ui.PageDownloads; }

// A page that downloads in a loop brings these lines in a flood.
TraceLogLine &BegunLine()
{
    static TraceLogLine line("Page download (no step asked for it): ");
    return line;
}
TraceLogLine &SavedLine()
{
    static TraceLogLine line("Page download saved: ");
    return line;
}
TraceLogLine &CanceledLine()
{
    static TraceLogLine line("Page download canceled: ");
    return line;
}

void LogCanceled(const QString &guid, const QString &why)
{
    if (CanceledLine().Admit())
        AppendLog(QStringLiteral("Page download canceled: ") + DownloadPath(guid) + why);
}

void RemoveFiles(const QString &path)
{
    QFile::remove(path);
    QFile::remove(path + QStringLiteral(".crdownload"));
}

// What is left of a download that did not end well: the file, or the browser's file of one under way.
// The browser may still make the file's empty placeholder once it has said the download ended: it is
// looked for again a little later.
void RemoveLeftOver(const QString &guid)
{
    // The id comes from the browser; a name that is not one stays untouched.
    static const QRegularExpression id(QStringLiteral("^[0-9A-Za-z-]+$"));
    if (!id.match(guid).hasMatch())
        return;
    const QString path = DownloadPath(guid);
    RemoveFiles(path);
    if (QCoreApplication::instance())
        QTimer::singleShot(kLeftOverRecheck, QCoreApplication::instance(), [path] { RemoveFiles(path); });
}

// Asks the browser to cancel the download; the browser then says it ended, and what it left is removed.
void Cancel(const QString &guid, const QString &why)
{
    Tally().Under.erase(guid);
    if (!Tally().Canceled.insert(guid).second)
        return;
    LogCanceled(guid, why);
    try {
        CDP_Send(g_CDPConn,
                 BrowserCommandText(NextCDPCmdId(), QStringLiteral("Browser.cancelDownload"),
                                    CDPParams().Add("guid", guid).Text()));
    } catch (const std::exception &e) {
        AppendLog(QStringLiteral("Page download: ") + QString::fromUtf8(e.what()));
    }
}

QString PastTheBound()
{
    return QStringLiteral(" (past this run's bound for pages' own downloads: %1 downloads, %2 MB)")
        .arg(kPageDownloadsPerRun)
        .arg(DevTools().Ui.Session.PageDownloadMaxBytes >> 20);
}

// The bytes the session's page downloads hold now: those saved and those under way.
qint64 BytesHeld()
{
    const auto &under = Tally().Under;
    return std::accumulate(under.begin(), under.end(), Tally().Saved,
                           [](qint64 sum, const auto &download) { return sum + download.second; });
}

} // namespace

QString PreparePageDownloadFolder()
{
    AssertUiThread("PreparePageDownloadFolder");
    // Made here rather than by the browser, which would make it by the user's mask.
    const QString folder = AppDir() + QStringLiteral("downloads/");
    QString error;
    if (!MakePrivateFolder(folder, &error)) {
        AppendLog(QStringLiteral("Page downloads: ") + error);
        return QString();
    }
    return folder;
}

QString PageDownloadBehaviorCommand(int id, const QString &folder)
{
    if (folder.isEmpty())
        return BrowserCommandText(id, QStringLiteral("Browser.setDownloadBehavior"),
                                  CDPParams().Add("behavior", "deny").Add("eventsEnabled", true).Text());
    return BrowserCommandText(id, QStringLiteral("Browser.setDownloadBehavior"),
                              CDPParams()
                                  .Add("behavior", "allowAndName")
                                  .Add("downloadPath", QDir::toNativeSeparators(QDir::cleanPath(folder)))
                                  .Add("eventsEnabled", true)
                                  .Text());
}

void PageDownloadWillBegin(const JsonValue *root)
{
    AssertUiThread("PageDownloadWillBegin");
    const JsonValue *params = JsonGetObject(root, "params");
    const QString guid = JsonGetString(params, "guid");
    if (BegunLine().Admit())
        AppendLog(QStringLiteral("Page download (no step asked for it): ") + LogExcerpt(JsonGetString(params, "url")) +
                  QStringLiteral(" -> ") + DownloadPath(guid) + QStringLiteral(" (suggested name \"") +
                  LogExcerpt(JsonGetString(params, "suggestedFilename")) + QStringLiteral("\")"));
    if (++Tally().Begun > kPageDownloadsPerRun)
        Cancel(guid, PastTheBound());
    else
        Tally().Under.emplace(guid, 0);
}

void PageDownloadProgress(const JsonValue *root)
{
    AssertUiThread("PageDownloadProgress");
    const JsonValue *params = JsonGetObject(root, "params");
    const QString state = JsonGetString(params, "state");
    const QString guid = JsonGetString(params, "guid");
    const auto received = static_cast<qint64>(JsonGetDouble(params, "receivedBytes"));
    PageDownloadTally &tally = Tally();
    const qint64 bound = DevTools().Ui.Session.PageDownloadMaxBytes;
    if (tally.Canceled.count(guid)) {
        // Canceled here: whatever the browser still says of it, nothing of it stays.
        if (state == QLatin1String("completed") || state == QLatin1String("canceled")) {
            RemoveLeftOver(guid);
            tally.Canceled.erase(guid);
        }
        return;
    }
    if (state == QLatin1String("inProgress")) {
        if (const auto it = tally.Under.find(guid); it != tally.Under.end()) {
            it->second = received;
            if (BytesHeld() > bound)
                Cancel(guid, PastTheBound());
        }
    } else if (state == QLatin1String("completed")) {
        tally.Under.erase(guid);
        // A download can end before any progress said how large it was.
        if (BytesHeld() + received > bound) {
            RemoveLeftOver(guid);
            LogCanceled(guid, PastTheBound());
            return;
        }
        tally.Saved += received;
        if (SavedLine().Admit())
            AppendLog(QStringLiteral("Page download saved: ") + DownloadPath(guid) + QStringLiteral(" (") +
                      JsonGetString(params, "receivedBytes") + QStringLiteral(" bytes)"));
    } else if (state == QLatin1String("canceled")) {
        tally.Under.erase(guid);
        RemoveLeftOver(guid);
        LogCanceled(guid, QString());
    }
}
