#include "shell/app_config.h"

#include "ai/edinet.h"
#include "pagetools/page_tools.h"
#include "platform/app_paths.h"
#include "platform/data_protection.h"
#include "platform/ini_file.h"
#include "platform/mem_ini_file.h"
#include "platform/private_files.h"
#include "platform/program_log.h"
#include "platform/regular_file.h"
#include "platform/text_helpers.h"
#include "platform/ui_thread.h"
#include "shell/known_settings.h"
#include "shell/run_report.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

const QString kBrowser = QStringLiteral("Browser");

bool EqualsAsciiNoCase(QStringView a, QStringView b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        char16_t x = a[i].unicode(), y = b[i].unicode();
        if (x >= u'A' && x <= u'Z')
            x = static_cast<char16_t>(x + 32);
        if (y >= u'A' && y <= u'Z')
            y = static_cast<char16_t>(y + 32);
        if (x != y)
            return false;
    }
    return true;
}

} // namespace

namespace {

// Rows 1-2: the profile folder (made here) and the home page.
void ReadBrowserFolders(const TIniFile &ini, const QString &exeDir, AppConfig &config)
{
    config.ProfileDir = NativePath(ini.ReadString(kBrowser, QStringLiteral("ProfileDir"), QString()));
    if (config.ProfileDir.isEmpty())
        config.ProfileDir = exeDir + QStringLiteral("edge_profile");
    // Private, for what both browsers keep there; a folder that cannot be made shows when one starts.
    MakePrivateFolder(config.ProfileDir, nullptr);
    config.HomePage = ini.ReadString(kBrowser, QStringLiteral("HomePage"), QString());
}

// Rows 5-6: the OpenAI key is stored protected; a value that does not decrypt leaves it empty.
void ReadChatGPTSettings(const TIniFile &ini, AppConfig &config)
{
    const QString stored = ini.ReadString(QStringLiteral("ChatGPT"), QStringLiteral("apiKey"), QString());
    config.ChatGPTModel = ini.ReadString(QStringLiteral("ChatGPT"), QStringLiteral("model"), QString());
    DpapiDecryptBase64(stored, config.ChatGPTApiKey);
}

// Rows 7-13, the external browser's executable and whether the DevTools session starts by itself.
void ReadBrowserSettings(const TIniFile &ini, AppConfig &config)
{
    config.DebugPort = ini.ReadInteger(kBrowser, QStringLiteral("Port"), 9222);
    config.StepTimeout = ini.ReadInteger(kBrowser, QStringLiteral("Timeout"), 0);
    config.ShowBrowserWindow = ini.ReadInteger(kBrowser, QStringLiteral("ShowBrowserWindow"), 1);
    config.ShowDevToolsOption = ini.ReadInteger(kBrowser, QStringLiteral("ShowDevTools"), 0);
    config.DefaultSleep = ini.ReadInteger(kBrowser, QStringLiteral("DefaultSleep"), 0);
    g_SaveLog = ini.ReadInteger(kBrowser, QStringLiteral("SaveLog"), 0);
    const int downloadMB = ini.ReadInteger(kBrowser, QStringLiteral("MaxDownloadMB"), kDefaultDownloadMaxMB);
    config.DownloadMaxBytes = qint64(downloadMB < 1 ? kDefaultDownloadMaxMB : downloadMB) << 20;
    config.QuitAtEnd = ini.ReadInteger(kBrowser, QStringLiteral("Quit"), 0);

    config.ChromePath =
        NativePath(ini.ReadString(kBrowser, QStringLiteral("ChromePath"), QStringLiteral("/usr/bin/chromium")));
    config.AutoStartCDP = ini.ReadInteger(kBrowser, QStringLiteral("AutoStartCDP"), 0);
    config.ReplyTimeout = ReadReplyTimeout(ini);
}

// Row 14: a missing UserAgent key is written back empty, which creates config.ini when needed. False
// when that write fails.
bool ReadUserAgent(TIniFile &ini, bool readable, AppConfig &config, QString *error)
{
    config.UserAgent = ini.ReadString(kBrowser, QStringLiteral("UserAgent"), QString());
    return !readable || ini.ValueExists(kBrowser, QStringLiteral("UserAgent")) ||
        ini.WriteString(kBrowser, QStringLiteral("UserAgent"), config.UserAgent, error);
}

// The [HTML] section, read apart from the pass and not when the file could not be read. Its values steer
// nothing. False when the file is there and cannot be read.
bool ReadHtmlSection(const TIniFile &ini, bool readable, QString *error)
{
    QString htmlError;
    HtmlRangeSettings unused;
    if (readable && !LoadHtmlRangeSettings(ini.FileName(), unused, &htmlError) && !htmlError.isEmpty()) {
        if (error)
            *error = htmlError;
        return false;
    }
    return true;
}

// Rows 16-24. The database password may be stored protected; a plain one keeps working.
void ReadDatabaseAndMail(const TIniFile &ini, AppConfig &config)
{
    const QString db = QStringLiteral("database");
    config.DBHostName = ini.ReadString(db, QStringLiteral("HostName"), QString());
    config.DBDatabase = ini.ReadString(db, QStringLiteral("Database"), QString());
    config.DBUserName = ini.ReadString(db, QStringLiteral("UserName"), QString());
    config.DBPassword = ini.ReadString(db, QStringLiteral("Password"), QString());
    DpapiDecryptBase64(config.DBPassword, config.DBPassword);
    const QString mail = QStringLiteral("Mail");
    config.MailAutoCheck = ini.ReadString(mail, QStringLiteral("AutoCheck"), QStringLiteral("0"));

    config.MailHost = ini.ReadString(mail, QStringLiteral("POPHost"), QString());
    config.MailPort = ini.ReadString(mail, QStringLiteral("Port"), QString());
    config.MailUser = ini.ReadString(mail, QStringLiteral("User"), QString());
    const QString stored = ini.ReadString(mail, QStringLiteral("Pass"), QString());
    DpapiDecryptBase64(stored, config.MailPass);
    // The entry reads StartHidden for itself (ReadStartHidden); read here too, a value that is no number
    // is named with the other settings.
    ini.ReadInteger(mail, QStringLiteral("StartHidden"), 0);
}

// Rows 25-27: Left is looked up only when Top is listed.
void ReadWindowPosition(const TIniFile &ini, AppConfig &config)
{
    const QString position = QStringLiteral("Position");
    config.Width = ini.ReadInteger(position, QStringLiteral("Width"), 1000);
    config.Height = ini.ReadInteger(position, QStringLiteral("Height"), 800);
    if (ini.ValueExists(position, QStringLiteral("Top")) && ini.ValueExists(position, QStringLiteral("Left"))) {
        config.Placement = WindowPlacement::Designed;
        config.Top = ini.ReadInteger(position, QStringLiteral("Top"), 0);
        config.Left = ini.ReadInteger(position, QStringLiteral("Left"), 0);
    } else {
        config.Placement = WindowPlacement::ScreenCenter;
    }
}

// What of the file steers nothing as it was meant to, as the start's first words: logged and on standard
// error. The lines nobody reads, then each number setting whose value is none.
void TellSettingsNotTaken(const TIniFile &ini, const IniReadPass &pass)
{
    for (const QString &line : UnreadSettingLines(pass.Lines(), QFileInfo(ini.FileName()).fileName()))
        ReportStartupError(line);
    for (const QString &line : pass.NotWholeNumbers())
        ReportStartupError(line);
}

} // namespace

bool LoadAppConfig(TIniFile &ini, const QString &exeDir, AppConfig &config, QString *error)
{
    AssertUiThread("LoadAppConfig");
    // One read and parse of the file for the whole pass, however many keys it holds.
    const IniReadPass pass(ini);
    // A file that is there but was not read (no regular file, too large, unreadable) is neither
    // rewritten nor read again below: the pass goes on with the defaults.
    const bool readable = pass.Error().isEmpty();
    if (!readable)
        ReportStartupError(QStringLiteral("LoadAppConfig - Error ") + pass.Error() +
                           QStringLiteral("; the defaults are used"));
    ReadBrowserFolders(ini, exeDir, config);
    ReadChatGPTSettings(ini, config);
    config.AiServices = ReadAiServiceSettings(ini);
    ReadBrowserSettings(ini, config);
    if (!ReadUserAgent(ini, readable, config, error)) {
        TellSettingsNotTaken(ini, pass);
        return false;
    }
    config.LoadEndJS = ini.ReadString(kBrowser, QStringLiteral("LoadEndJS"), QString()); // row 15
    if (!ReadHtmlSection(ini, readable, error)) {
        TellSettingsNotTaken(ini, pass);
        return false;
    }
    ReadDatabaseAndMail(ini, config);
    ReadWindowPosition(ini, config);
    TellSettingsNotTaken(ini, pass);
    return true;
}

bool SaveWindowPosition(TIniFile *ini, int top, int left, int width, int height, QString *error)
{
    AssertUiThread("SaveWindowPosition");
    if (!ini)
        return true;
    const QString position = QStringLiteral("Position");
    return ini->WriteString(position, QStringLiteral("Top"), QString::number(top), error) &&
        ini->WriteString(position, QStringLiteral("Left"), QString::number(left), error) &&
        ini->WriteString(position, QStringLiteral("Width"), QString::number(width), error) &&
        ini->WriteString(position, QStringLiteral("Height"), QString::number(height), error);
}

bool LoadHtmlRangeSettings(const QString &path, HtmlRangeSettings &settings, QString *error)
{
    AssertUiThread("LoadHtmlRangeSettings");
    settings = HtmlRangeSettings();
    QString *const targets[] = {&settings.RangeStart, &settings.RangeEnd, &settings.RowStart,
                                &settings.RowEnd,     &settings.ColStart, &settings.ColEnd};
    static const QString kKeys[] = {QStringLiteral("RangeStart"), QStringLiteral("RangeEnd"),
                                    QStringLiteral("RowStart"),   QStringLiteral("RowEnd"),
                                    QStringLiteral("ColStart"),   QStringLiteral("ColEnd")};

    QByteArray bytes;
    QString why;
    switch (ReadRegularFile(path, kIniFileCap, &bytes, &why)) {
    case FileReadResult::Read:
        break;
    case FileReadResult::Missing:
        return false;
    case FileReadResult::Refused:
    case FileReadResult::Unreadable:
        if (error)
            *error = why;
        return false;
    }
    if (bytes.startsWith("\xEF\xBB\xBF"))
        bytes.remove(0, 3);

    QString section;
    for (const QString &raw : SplitTextLines(QString::fromUtf8(bytes))) {
        const QString line = TrimControl(raw);
        if (line.isEmpty() || line.startsWith(u';'))
            continue;
        if (line.startsWith(u'[') && line.endsWith(u']') && line.size() >= 2) {
            section = TrimControl(QStringView(line).mid(1, line.size() - 2));
            continue;
        }
        if (!EqualsAsciiNoCase(section, u"HTML"))
            continue;
        const qsizetype eq = line.indexOf(u'=');
        if (eq < 0)
            continue;
        const QString key = TrimControl(QStringView(line).left(eq));
        for (size_t i = 0; i < std::size(kKeys); ++i) {
            if (EqualsAsciiNoCase(key, kKeys[i])) {
                *targets[i] = TrimControl(QStringView(line).mid(eq + 1));
                break;
            }
        }
    }
    return true;
}

int ReadReplyTimeout(const TIniFile &ini)
{
    const int value = ini.ReadInteger(kBrowser, QStringLiteral("ReplyTimeout"), kDefaultReplyTimeoutMs);
    return value > 0 ? value : kDefaultReplyTimeoutMs;
}

bool ReadQuitAtEnd(const QString &iniPath)
{
    return TIniFile(iniPath).ReadInteger(kBrowser, QStringLiteral("Quit"), 0) == 1;
}

bool ReadStartHidden(const QString &iniPath, QString *error)
{
    AssertUiThread("ReadStartHidden");
    const TMemIniFile ini(iniPath);
    if (!ini.LoadError().isEmpty()) {
        if (error)
            *error = ini.LoadError();
        return false;
    }
    return ini.ReadBool(QStringLiteral("Mail"), QStringLiteral("StartHidden"), false);
}
