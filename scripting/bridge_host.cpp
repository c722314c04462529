#include "scripting/bridge_host.h"

#include "cdp/cdp_message_processing.h"
#include "cdp/devtools_names.h"
#include "cdp/devtools_session.h"
#include "platform/ui_thread.h"
#include "scripting/command_file.h"
#include "scripting/page_scripts.h"
#include "scripting/script_host.h"
#include "scripting/token_store.h"

#include <QFile>
#include <QRegularExpression>
#include <QUrl>

#include <climits>
#include <cstdlib>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The local server's address, and the names that reach its port on this machine without being it.
const char *const kLocalServerOrigin = "http://127.0.0.1:8080";
const char *const kLocalServerOtherNames[] = {"http://localhost:8080", "http://[::1]:8080"};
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

// True when nobody but this account (and root) can have written the file: it and its folder belong to
// this account (the folder may be root's), and neither is writable by others (a folder with the sticky
// bit may be: others cannot replace what is ours in it).
bool IsOwnLocalFile(const QString &url)
{
    const QUrl address(url);
    if (!address.isLocalFile() || !address.host().isEmpty())
        return false;
    char resolved[PATH_MAX];
    if (!::realpath(QFile::encodeName(address.toLocalFile()).constData(), resolved))
        return false;
    struct stat file {};
    if (::stat(resolved, &file) != 0 || !S_ISREG(file.st_mode) || file.st_uid != ::geteuid() ||
        (file.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return false;
    struct stat folder {};
    if (::stat(::dirname(resolved), &folder) != 0 || (folder.st_uid != ::geteuid() && folder.st_uid != 0))
        return false;
    return (folder.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (folder.st_mode & S_ISVTX) != 0;
}

const QStringList *Tokens()
{
    const ScriptHost *script = BridgeHost().Script;
    return script && script->TokenList ? script->TokenList.get() : nullptr;
}

} // namespace

BridgeHostLinks &BridgeHost()
{
    AssertUiThread("BridgeHost");
    static BridgeHostLinks host;
    return host;
}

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
    if (wanted.isEmpty() || !BridgeHost().AllowedOrigins.contains(wanted))
        return false;
    for (const char *name : kLocalServerOtherNames)
        if (wanted == OriginOf(QLatin1String(name)))
            return false;
    if (wanted == QLatin1String(kLocalServerOrigin))
        return BridgeHost().LocalServerListening && BridgeHost().LocalServerListening();
    return true;
}

bool IsBridgeContextAllowed(int contextId, QString *origin)
{
    AssertUiThread("IsBridgeContextAllowed");
    origin->clear();
    if (contextId == 0 || !ExecutionContextOrigin(contextId, origin))
        return false;
    if (IsBridgeOriginAllowed(*origin))
        return true;
    // The file shown in the main frame is the one its last navigation named; a frame inside it, or a page
    // that is not a file, has no file of its own here.
    return OriginOf(*origin) == QLatin1String(kFileOrigin) && contextId == g_mainContextId &&
        OriginOf(DevTools().Ui.Page.MainFrameUrl) == QLatin1String(kFileOrigin) &&
        IsOwnLocalFile(DevTools().Ui.Page.MainFrameUrl);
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
    const QStringList *tokens = Tokens();
    return tokens ? ExpandTokenTags(*tokens, text) : ExpandTokenTags(QStringList(), text);
}

QString HostGetToken(const QString &name)
{
    AssertUiThread("HostGetToken");
    const QStringList *tokens = Tokens();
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
    const QStringList *tokens = Tokens();
    IncludeJS(tokens ? *tokens : QStringList(), name);
}

void HostSetStepBusy()
{
    AssertUiThread("HostSetStepBusy");
    if (ScriptHost *script = BridgeHost().Script)
        script->StepBusy = true;
}

void HostSetMemo1Text(const QString &text)
{
    AssertUiThread("HostSetMemo1Text");
    if (BridgeHost().SetMemo1Text)
        BridgeHost().SetMemo1Text(text);
}
