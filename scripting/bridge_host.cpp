#include "scripting/bridge_host.h"

#include "platform/app_paths.h"

#include <QFile>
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

QString WithDefault(const QString &folder, const QString &fallback)
{
    QString path = folder.isEmpty() ? fallback : folder;
    if (!path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    return path;
}

} // namespace

TBridgeHost &BridgeHost()
{
    static TBridgeHost host;
    return host;
}

void AddBridgeOriginOfUrl(const QString &url)
{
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

bool IsBridgeOriginAllowed(const QString &origin)
{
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

QString BridgeIncludeDir() { return WithDefault(BridgeHost().IncludeDir, AppDir() + QStringLiteral("include")); }
QString BridgeFormatDir() { return WithDefault(BridgeHost().FormatDir, AppDir() + QStringLiteral("format")); }
QString BridgeExeDir() { return WithDefault(BridgeHost().ExeDir, AppDir()); }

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
    const TBridgeHost &host = BridgeHost();
    return host.ExpandTokenTags ? host.ExpandTokenTags(text) : text + QStringLiteral("\r\n");
}

QString HostGetToken(const QString &name)
{
    const TBridgeHost &host = BridgeHost();
    return host.GetToken ? host.GetToken(name) : QString();
}

void HostSetToken(const QString &name, const QString &value)
{
    const TBridgeHost &host = BridgeHost();
    if (host.SetToken)
        host.SetToken(name, value);
}

QString ReadScriptFileUtf8(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    QString text = QString::fromUtf8(file.readAll());
    if (text.startsWith(QChar(0xFEFF)))
        text.remove(0, 1);
    if (text.isEmpty())
        return text;
    QString out;
    for (const QString &line : text.split(QRegularExpression(QStringLiteral("\r\n|\r|\n")))) {
        out += line;
        out += QStringLiteral("\r\n");
    }
    // split() gives a last empty piece after a final line break; it is not a line.
    if (text.endsWith(QLatin1Char('\n')) || text.endsWith(QLatin1Char('\r')))
        out.chop(2);
    return out;
}
