#include "scripting/bridge_host.h"

#include "cdp/cdp_commands.h"
#include "cdp/cdp_ids.h"
#include "cdp/cdp_message_processing.h"
#include "cdp/devtools_names.h"
#include "cdp/devtools_session.h"
#include "platform/json_reader.h"
#include "platform/own_file.h"
#include "platform/program_log.h"
#include "platform/tcp_sockets.h"
#include "platform/text_helpers.h"
#include "platform/ui_thread.h"
#include "scripting/command_file.h"
#include "scripting/page_scripts.h"
#include "scripting/planted_storage.h"
#include "scripting/script_host.h"
#include "scripting/token_store.h"

#include <QFile>
#include <QRegularExpression>
#include <QUrl>

namespace {

const char *const kFileOrigin = "file://";

QString OriginOf(const QString &text)
{
    const QUrl url(text.trimmed());
    if (!url.isValid() || url.scheme().isEmpty())
        return QString();
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("file"))
        return QStringLiteral("file://");
    if (url.host().isEmpty())
        return QString();
    QString origin = scheme + QStringLiteral("://") + url.host().toLower();
    const int port = url.port();
    const bool defaultPort = port == -1 || (scheme == QLatin1String("http") && port == 80) ||
        (scheme == QLatin1String("https") && port == 443);
    if (!defaultPort)
        origin += QLatin1Char(':') + QString::number(port);
    return origin;
}

// True when a file address names a file that nobody but this account can have changed, or made the
// address name another file, since it was loaded.
bool IsOwnLocalFile(const QString &url)
{
    const QUrl address(url);
    if (!address.isLocalFile() || !address.host().isEmpty())
        return false;
    return IsFileOnlyThisAccountCanChange(QFile::encodeName(address.toLocalFile()).toStdString());
}

// A listed origin whose server is on this machine (named so, or reached there) counts only while the
// listener where its page came from is this account's: any local account may listen on a port nobody
// holds, and a page that came from no server (a service worker's, a cache's) proves nothing. A frame the
// page itself wrote (about:blank, srcdoc) comes with its maker's source.
bool ServedByThisAccountWhereLocal(const QString &origin, const DocumentSource &source)
{
    const bool cameFromHere = !source.Address.isEmpty() && IsAddressOfThisMachine(source.Address.toStdString());
    if (!cameFromHere && !IsLocalHostName(QUrl(origin).host()))
        return true;
    return cameFromHere && LocalListenerOwner(source.Address.toStdString(), source.Port) == ListenerOwner::ThisAccount;
}

const QStringList *ScriptTokens()
{
    const ScriptHost *script = BridgeHost().Script;
    return script && script->TokenList ? script->TokenList.get() : nullptr;
}

} // namespace

void AddBridgeOriginOfUrl(const QString &url)
{
    AssertUiThread("AddBridgeOriginOfUrl");
    // A file is trusted by whose it is, not by being named (every file shares one origin).
    const QString origin = OriginOf(url);
    if (!origin.isEmpty() && origin != QLatin1String(kFileOrigin) && !BridgeHost().AllowedOrigins.contains(origin))
        BridgeHost().AllowedOrigins.append(origin);
}

QStringList ParseAllowedOrigins(const QString &setting)
{
    QStringList origins;
    for (const QString &entry : setting.split(QRegularExpression(QStringLiteral("[\\s,;]+")), Qt::SkipEmptyParts)) {
        const QString origin = OriginOf(entry);
        if (!origin.isEmpty() && !origins.contains(origin))
            origins.append(origin);
    }
    return origins;
}

void SetBridgeOrigins(const QString &setting, const std::vector<TCommandItem> &commands, const QStringList &tokens)
{
    AssertUiThread("SetBridgeOrigins");
    BridgeHost().AllowedOrigins = ParseAllowedOrigins(setting);
    for (const TCommandItem &item : commands) {
        if (item.Kind == CmdUrl)
            AddBridgeOriginOfUrl(ExpandTokenTags(tokens, item.Text));
    }
}

bool IsBridgeOriginAllowed(const QString &origin)
{
    AssertUiThread("IsBridgeOriginAllowed");
    if (origin.isEmpty())
        return false;
    const QString wanted = OriginOf(origin);
    return !wanted.isEmpty() && BridgeHost().AllowedOrigins.contains(wanted);
}

bool IsBridgeContextAllowed(int contextId, QString *origin)
{
    AssertUiThread("IsBridgeContextAllowed");
    origin->clear();
    const ExecutionContextInfo *context = contextId != 0 ? ExecutionContext(contextId) : nullptr;
    if (!context)
        return false;
    *origin = context->Origin;
    if (context->Refused)
        return false;
    const QString wanted = OriginOf(*origin);
    if (IsBridgeOriginAllowed(*origin)) {
        if (wanted == QLatin1String(kFileOrigin) || ServedByThisAccountWhereLocal(*origin, context->Source))
            return IsStorageOfPageClean(contextId, *context, wanted);
        // What this page stores must be gone before a page of its host is trusted again.
        NoteRefusedPage(contextId, *context);
        return false;
    }
    // The file shown in the main frame is the one its last navigation named; a frame inside it, or a page
    // that is not a file, has no file of its own here.
    const bool fileAsPage = wanted == QLatin1String(kFileOrigin) && contextId == g_mainContextId &&
        OriginOf(DevTools().Ui.Page.MainFrameUrl) == QLatin1String(kFileOrigin);
    if (fileAsPage && IsOwnLocalFile(DevTools().Ui.Page.MainFrameUrl))
        return IsStorageOfPageClean(contextId, *context, wanted);
    // Every local file shares one storage. A file in a frame is refused for want of a file of its own to
    // judge, and may well be the user's: only a file shown as the page is known to be another's.
    if (wanted != QLatin1String(kFileOrigin) || fileAsPage)
        NoteRefusedPage(contextId, *context);
    return false;
}

QString FileInFolder(const QString &folder, const QString &name)
{
    QString relative = name;
    relative.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (relative.isEmpty() || relative.startsWith(QLatin1Char('/')))
        return QString();
    for (const QString &part : relative.split(QLatin1Char('/'))) {
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            return QString();
    }
    return folder + relative;
}

QString HostExpandTokenTags(const QString &text)
{
    AssertUiThread("HostExpandTokenTags");
    const QStringList *tokens = ScriptTokens();
    return tokens ? ExpandTokenTags(*tokens, text) : ExpandTokenTags(QStringList(), text);
}

QString HostGetToken(const QString &name)
{
    AssertUiThread("HostGetToken");
    const QStringList *tokens = ScriptTokens();
    return tokens ? GetToken(*tokens, name) : QString();
}

void HostSetToken(const QString &name, const QString &value)
{
    AssertUiThread("HostSetToken");
    ScriptHost *script = BridgeHost().Script;
    if (script && script->TokenList)
        SetToken(*script->TokenList, name, value);
}

void HostIncludeJS(const QString &name)
{
    AssertUiThread("HostIncludeJS");
    const QStringList *tokens = ScriptTokens();
    IncludeJS(tokens ? *tokens : QStringList(), name);
}

void HostSetMemo1Text(const QString &text)
{
    AssertUiThread("HostSetMemo1Text");
    if (BridgeHost().SetMemo1Text)
        BridgeHost().SetMemo1Text(text);
}
