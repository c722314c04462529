/*
 * Keeps the list of origins the bridge accepts and gives native code access to the script host's
 * tokens and memo, all reached through the shared BridgeHost(). Origins from the setting, from URL
 * steps and from queries pass through BridgeOriginOf, so a lookup is a plain comparison of
 * normalised strings. The token functions go through ScriptTokens and cope with a missing script
 * host: they expand against an empty list, return an empty text or store nothing.
 */
#include "scripting/bridge_host.h"

#include "cdp/devtools_names.h"
#include "platform/text_helpers.h"
#include "platform/ui_thread.h"
#include "scripting/command_file.h"
#include "scripting/page_scripts.h"
#include "scripting/script_host.h"
#include "scripting/token_store.h"

#include <QRegularExpression>
#include <QUrl>

namespace {

// The pointer refers to a list the script host owns, so callers use it at once and don't keep it.
const QStringList *ScriptTokens()
{
    const ScriptHost *script = BridgeHost().Script;
    return script && script->TokenList ? script->TokenList.get() : nullptr;
}

} // namespace

QString BridgeOriginOf(const QString &url)
{
    const QUrl address(url.trimmed());
    if (!address.isValid() || address.scheme().isEmpty())
        return QString();
    const QString scheme = address.scheme().toLower();
    // Decided before the host check, since a local file's URL normally has no host and would
    // otherwise give an empty origin.
    if (scheme == QLatin1String("file"))
        return QLatin1String(kFileOrigin);
    const QString host = address.host().toLower();
    if (host.isEmpty())
        return QString();
    // An IPv6 address stands in brackets, as the browser writes an origin and as its storage is named.
    QString origin =
        scheme + QStringLiteral("://") + (host.contains(u':') ? QLatin1Char('[') + host + QLatin1Char(']') : host);
    const int port = address.port();
    // A port is default only for its own scheme: 443 is dropped under https but stays as ":443"
    // under http. QUrl gives -1 when the URL names no port.
    const bool defaultPort = port == -1 || (scheme == QLatin1String("http") && port == 80) ||
        (scheme == QLatin1String("https") && port == 443);
    if (!defaultPort)
        origin += QLatin1Char(':') + QString::number(port);
    return origin;
}

void AddBridgeOriginOfUrl(const QString &url)
{
    AssertUiThread("AddBridgeOriginOfUrl");
    // A file is trusted by whose it is, not by being named (every file shares one origin).
    const QString origin = BridgeOriginOf(url);
    if (!origin.isEmpty() && origin != QLatin1String(kFileOrigin) && !BridgeHost().AllowedOrigins.contains(origin))
        BridgeHost().AllowedOrigins.append(origin);
}

QStringList ParseAllowedOrigins(const QString &setting)
{
    QStringList origins;
    // An entry without a scheme gives an empty origin and is left out. Entries that differ only in
    // path or in the case of the host count once.
    for (const QString &entry : setting.split(QRegularExpression(QStringLiteral("[\\s,;]+")), Qt::SkipEmptyParts)) {
        const QString origin = BridgeOriginOf(entry);
        if (!origin.isEmpty() && !origins.contains(origin))
            origins.append(origin);
    }
    return origins;
}

void SetBridgeOrigins(const QString &setting, const std::vector<TCommandItem> &commands, const QStringList &tokens)
{
    AssertUiThread("SetBridgeOrigins");
    // This assignment discards origins added earlier through AddBridgeOriginOfUrl, so it comes
    // before the steps add theirs. The file origin can enter the list here, through the setting,
    // but not through a URL step.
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
    // Normalised the same way as the list's entries. An opaque origin, reported as "null", has no
    // scheme, becomes empty and is refused.
    const QString wanted = BridgeOriginOf(origin);
    return !wanted.isEmpty() && BridgeHost().AllowedOrigins.contains(wanted);
}

QString FileInFolder(const QString &folder, const QString &name)
{
    QString relative = name;
    relative.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (relative.isEmpty() || relative.startsWith(QLatin1Char('/')))
        return QString();
    // Backslashes are already slashes here, so "..\x" is caught as well. The split keeps empty
    // parts, which refuses "a//b" and "a/"; "a/../b" is refused too, although it would stay inside
    // the folder, while "sub/x" passes.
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
    // A native command's script runs where the bridge call that asked for it came from.
    IncludeJS(tokens ? *tokens : QStringList(), name, g_ExecContextId);
}

void HostSetMemo1Text(const QString &text)
{
    AssertUiThread("HostSetMemo1Text");
    if (BridgeHost().SetMemo1Text)
        BridgeHost().SetMemo1Text(text);
}
