/*
 * Supplies the settings, dates, file names and file writing that a disclosure run works with.
 * ReadAiServiceSettings returns its result as a value, while LoadReportSettings fills the shared
 * globals and so has to run before the prompt or the subscription key is used. SaveEdinetListJson
 * joins the helpers: it takes the folder from ReportOutputDir, the time from ReportTimeStamp and
 * the cleaned query from SanitizeFileName, then writes through WriteWholeFile.
 */
#include "ai/edinet.h"

#include "platform/app_folders.h"
#include "platform/app_paths.h"
#include "platform/atomic_file.h"
#include "platform/data_protection.h"
#include "platform/ini_file.h"
#include "platform/text_helpers.h"
#include "platform/ui_thread.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

QString g_OpenAIKey;
QString g_EdinetPrompt;
QString g_EdinetSubscriptionKey;
QString g_SearchDate;

QString DefaultEdinetBaseUrl() { return QStringLiteral("https://api.edinet-fsa.go.jp"); }

QString DefaultOpenAIBaseUrl() { return QStringLiteral("https://api.openai.com"); }

namespace {

QString WithoutTrailingSlash(QString url)
{
    while (url.endsWith(QLatin1Char('/')))
        url.chop(1);
    return url;
}

QString DaysAgoYmd(int days)
{
    // Calendar days are taken off the local date, so the result changes at local midnight and not
    // at UTC midnight.
    return QDateTime::currentDateTime().addDays(-days).toString(QStringLiteral("yyyy-MM-dd"));
}

} // namespace

AiServiceSettings ReadAiServiceSettings(const TIniFile &ini)
{
    AiServiceSettings settings;
    const QString section = QStringLiteral("EDINET");
    settings.EdinetBaseUrl =
        WithoutTrailingSlash(ini.ReadString(section, QStringLiteral("BaseUrl"), DefaultEdinetBaseUrl()));
    // Tested after the slashes are cut, so a BaseUrl of just "/" also falls back to the default.
    if (settings.EdinetBaseUrl.isEmpty())
        settings.EdinetBaseUrl = DefaultEdinetBaseUrl();
    // EdinetBaseUrl has to be settled by now, because it is the default for the download address.
    settings.EdinetDownloadBaseUrl =
        WithoutTrailingSlash(ini.ReadString(section, QStringLiteral("DownloadBaseUrl"), settings.EdinetBaseUrl));
    if (settings.EdinetDownloadBaseUrl.isEmpty())
        settings.EdinetDownloadBaseUrl = settings.EdinetBaseUrl;

    const auto megabytes = [&](const char *ident, int defaultValue) {
        const int value = ini.ReadInteger(section, QString::fromLatin1(ident), defaultValue);
        // Widened to 64 bits before the shift: 2048 MB is 2147483648 bytes, one more than a 32-bit
        // int holds. A configured 0 or negative number gives the default, so 256 stands for
        // 268435456 bytes.
        return qint64(value < 1 ? defaultValue : value) << 20;
    };
    settings.EdinetMaxDownloadBytes = megabytes("MaxDownloadMB", kDefaultEdinetMaxDownloadMB);
    settings.EdinetZipLimits.extractBytes = megabytes("MaxUnpackMB", kDefaultEdinetMaxUnpackMB);
    settings.EdinetZipLimits.htmlBytes = megabytes("MaxHtmlMB", kDefaultEdinetMaxHtmlMB);

    settings.OpenAIBaseUrl = WithoutTrailingSlash(
        ini.ReadString(QStringLiteral("ChatGPT"), QStringLiteral("BaseUrl"), DefaultOpenAIBaseUrl()));
    if (settings.OpenAIBaseUrl.isEmpty())
        settings.OpenAIBaseUrl = DefaultOpenAIBaseUrl();
    return settings;
}

void LoadReportSettings(const TIniFile &ini, const QString &exeDir)
{
    AssertUiThread("LoadReportSettings");
    const QString section = QStringLiteral("EDINET");
    QString key;
    // Cleared first, so that a reload whose key does not decrypt leaves no key from the earlier
    // load. The prompt below is handled the same way.
    g_EdinetSubscriptionKey.clear();
    if (DpapiDecryptBase64(ini.ReadString(section, QStringLiteral("SubscriptionKey"), QString()), key))
        g_EdinetSubscriptionKey = key;

    g_EdinetPrompt.clear();
    QString promptFile = NativePath(ini.ReadString(section, QStringLiteral("PromptFile"), QString()));
    if (!promptFile.isEmpty()) {
        // The two parts are joined as they are, so exeDir has to end in "/".
        if (QFileInfo(promptFile).isRelative())
            promptFile = exeDir + promptFile;
        QFile file(promptFile);
        if (file.open(QIODevice::ReadOnly)) {
            QByteArray bytes = file.readAll();
            if (bytes.startsWith("\xEF\xBB\xBF"))
                bytes.remove(0, 3);
            g_EdinetPrompt = QString::fromUtf8(bytes);
        }
    }
}

QString ReportOutputDir()
{
    AssertUiThread("ReportOutputDir");
    // "output/" is appended directly, so g_ExeDir must end in "/" when it is set.
    return (g_ExeDir.isEmpty() ? AppDir() : g_ExeDir) + QStringLiteral("output/");
}

QString SanitizeFileName(const QString &text)
{
    QString out = text;
    // Replaces one character by one, so the length stays the same: "a/b c" becomes "a_b_c".
    // Different texts can therefore give the same name.
    for (QChar &c : out) {
        switch (c.unicode()) {
        case '\\':
        case '/':
        case ':':
        case '*':
        case '?':
        case '"':
        case '<':
        case '>':
        case '|':
        case ' ':
            c = QLatin1Char('_');
            break;
        default:
            break;
        }
    }
    return out;
}

QString JsonQuote(const QString &text) { return JsonStringLiteral(text); }

QString TodayYmd() { return DaysAgoYmd(0); }
QString YesterdayYmd() { return DaysAgoYmd(1); }
QString TwoDaysAgoYmd() { return DaysAgoYmd(2); }
QString ThreeDaysAgoYmd() { return DaysAgoYmd(3); }

QString ReportTimeStamp() { return QDateTime::currentDateTime().toString(QStringLiteral("HHmmss_zzz")); }

QString SaveEdinetListJson(const QString &text, const QString &date, const QString &query, QString *error)
{
    AssertUiThread("SaveEdinetListJson");
    const QString folder = ReportOutputDir();
    if (!QFileInfo(folder).isDir() && !QDir().mkpath(folder)) {
        *error = QStringLiteral("cannot create folder ") + folder;
        return {};
    }
    // The date comes from our own clock, the query is sanitised: the name stays in the folder.
    const QString name = QStringLiteral("edinet_") + date + u'_' + ReportTimeStamp() +
        (query.isEmpty() ? QString() : u'_' + SanitizeFileName(query)) + QStringLiteral(".json");
    // Saved at 09:08:07.006 for the query "a b", the name ends in "_090807_006_a_b.json"; without
    // a query it ends in "_090807_006.json".
    const QString path = folder + name;
    if (!WriteWholeFile(path, QByteArray("\xEF\xBB\xBF") + text.toUtf8(), error))
        return {};
    return path;
}

bool IsPlainDocId(const QString &docId)
{
    // Dots and slashes are outside the set, so "../x" does not match, and neither does an empty
    // id.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_-]{1,64}$"));
    return plain.match(docId).hasMatch();
}

QString MaskSubscriptionKey(const QString &url)
{
    // The group keeps the separator and the parameter's name, and the value runs up to the next
    // "&" or "#": "?a=1&Subscription-Key=abc&b=2" becomes "?a=1&Subscription-Key=***&b=2". The
    // name is matched with its exact case.
    static const QRegularExpression key(QStringLiteral("([?&]Subscription-Key=)[^&#]*"));
    QString masked = url;
    masked.replace(key, QStringLiteral("\\1***"));
    return masked;
}

bool WriteWholeFile(const QString &path, const QByteArray &bytes, QString *error)
{
    // The path is put in front of the reason here, so callers can hand the error on unchanged.
    if (QString why; !ReplaceFileAtomically(path, bytes, &why)) {
        *error = path + QStringLiteral(": ") + why;
        return false;
    }
    return true;
}
