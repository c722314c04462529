#include "scripting/bridge_host.h"

#include "platform/ui_thread.h"
#include "scripting/command_file.h"
#include "scripting/page_scripts.h"
#include "scripting/script_host.h"
#include "scripting/token_store.h"

#include <QRegularExpression>
#include <QUrl>

namespace {

// The local server's pages and local files are the program's own.
const char *const kBuiltInOrigins[] = {"file://", "http://127.0.0.1:8080"};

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
    const QString origin = OriginOf(url);
    if (!origin.isEmpty() && !BridgeHost().AllowedOrigins.contains(origin))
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
    if (wanted.isEmpty())
        return false;
    for (const char *builtIn : kBuiltInOrigins) {
        if (wanted == QLatin1String(builtIn))
            return true;
    }
    return BridgeHost().AllowedOrigins.contains(wanted);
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
