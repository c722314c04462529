#include "cdp/browser_downloads.h"

#include "platform/app_paths.h"
#include "platform/private_files.h"
#include "platform/program_log.h"
#include "platform/text_helpers.h"
#include "platform/ui_thread.h"

#include <QDir>

namespace {

// The file a download of id `guid` becomes: the browser names it by its id ("allowAndName"), so that no
// page picks a name in the program folder.
QString DownloadPath(const QString &guid) { return AppDir() + QStringLiteral("downloads/") + guid; }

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
        return QStringLiteral("{\"id\":") + QString::number(id) +
            QStringLiteral(",\"method\":\"Browser.setDownloadBehavior\",\"params\":{\"behavior\":\"deny\","
                           "\"eventsEnabled\":true}}");
    return QStringLiteral("{\"id\":") + QString::number(id) +
        QStringLiteral(",\"method\":\"Browser.setDownloadBehavior\",\"params\":{\"behavior\":\"allowAndName\","
                       "\"downloadPath\":") +
        JsonStringLiteral(QDir::toNativeSeparators(QDir::cleanPath(folder))) +
        QStringLiteral(",\"eventsEnabled\":true}}");
}

void PageDownloadWillBegin(const JsonValue *root)
{
    AssertUiThread("PageDownloadWillBegin");
    const JsonValue *params = JsonGetObject(root, "params");
    const QString guid = JsonGetString(params, "guid");
    AppendLog(QStringLiteral("Page download (no step asked for it): ") + LogExcerpt(JsonGetString(params, "url")) +
              QStringLiteral(" -> ") + DownloadPath(guid) + QStringLiteral(" (suggested name \"") +
              LogExcerpt(JsonGetString(params, "suggestedFilename")) + QStringLiteral("\")"));
}

void PageDownloadProgress(const JsonValue *root)
{
    AssertUiThread("PageDownloadProgress");
    const JsonValue *params = JsonGetObject(root, "params");
    const QString state = JsonGetString(params, "state");
    if (state == QLatin1String("completed"))
        AppendLog(QStringLiteral("Page download saved: ") + DownloadPath(JsonGetString(params, "guid")) +
                  QStringLiteral(" (") + JsonGetString(params, "receivedBytes") + QStringLiteral(" bytes)"));
    else if (state == QLatin1String("canceled"))
        AppendLog(QStringLiteral("Page download canceled: ") + DownloadPath(JsonGetString(params, "guid")));
}
