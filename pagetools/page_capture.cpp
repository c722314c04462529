#include "pagetools/page_tools.h"

#include "cdp/cdp_commands.h"
#include "cdp/cdp_ids.h"
#include "cdp/cdp_message_processing.h"
#include "cdp/cdp_session.h"
#include "cdp/devtools_names.h"
#include "pagetools/tool_paths.h"
#include "platform/app_paths.h"
#include "platform/text_helpers.h"
#include "platform/ui_thread.h"

#include <QDir>

#include <exception>

namespace {

struct CaptureKind {
    const char *defaultName;
    const char *extension;
    int &requestId;
    QString &path;
    const char *method;
    const char *params;
};

// The extension of the final component, dot included; empty when that component has no dot.
qsizetype ExtensionStart(const QString &path)
{
    const qsizetype dot = path.lastIndexOf(u'.');
    if (dot < 0 || dot < path.lastIndexOf(u'/'))
        return -1;
    return dot;
}

// The reply is written by ProcessCDPMessage; a capture whose send fails stays pending, as does one whose
// file cannot be written.
void Capture(const QString &given, const CaptureKind &kind)
{
    try {
        const QString path =
            ResolveCapturePath(given, QString::fromLatin1(kind.defaultName), QString::fromLatin1(kind.extension));
        if (path.isEmpty())
            return;
        kind.path = path;
        const int id = NextCDPCmdId();
        kind.requestId = id;
        CDP_Send(
            g_CDPConn,
            SessionCommandText(id, StrGSession1, QString::fromLatin1(kind.method), QString::fromLatin1(kind.params)));
    } catch (const std::exception &) {
        // The caller sees no difference; the pair stays as far as it was stored.
    }
}

} // namespace

QString ResolveCapturePath(const QString &given, const QString &defaultName, const QString &extension)
{
    if (HasForbiddenPathChar(given))
        return QString();
    QString path = NativePath(given);
    if (PathFolderPart(path).isEmpty()) {
        const QString folder = EnsureOutFolder();
        path = folder + u'/' + (path.isEmpty() ? defaultName : path);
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

void SaveToPDF(const QString &path)
{
    AssertUiThread("SaveToPDF");
    Capture(path, {"output.pdf", ".pdf", g_PdfRequestId, g_PdfPath, "Page.printToPDF", R"({"printBackground":true})"});
}

void SaveToPNG(const QString &path)
{
    AssertUiThread("SaveToPNG");
    Capture(path,
            {"output.png", ".png", g_PngRequestId, g_PngPath, "Page.captureScreenshot",
             R"({"format":"png","fromSurface":true})"});
}
