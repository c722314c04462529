/*
 * Writes a config.ini byte for byte into a temporary program folder, loads it through TIniFile and
 * LoadAppConfig, and compares the resulting AppConfig, the file as it stands afterwards or the
 * lines left in the program log. The window position, the HTML ranges and the start-hidden flag
 * have functions of their own, run against the same path. g_SaveLog and the open log belong to the
 * whole process, so the fixture resets the flag, and tests that log close the file before reading
 * it. Another test holds the README's table of settings against KnownSettings().
 */
#include "shell/app_config.h"

#include "pagetools/page_tools.h"
#include "platform/data_protection.h"
#include "platform/ini_file.h"
#include "platform/program_log.h"
#include "shell/known_settings.h"

#include "tests/support/scoped_env.h"
#include "tests/support/subprocess.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <set>

namespace {

// A file that cannot be opened gives the same empty array as an empty file, so a test that looks
// for something absent must also make sure that the file was there.
QByteArray ReadBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void WriteBytes(const QString &path, const QByteArray &bytes)
{
    // Some tests leave the file at mode 0444, which can refuse an open for writing. Removing it
    // first gives a new file with ordinary permissions, so a test that needs a read-only file must
    // call chmod again after each write.
    QFile::remove(path);
    QFile f(path);
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_EQ(f.write(bytes), bytes.size());
}

// Gives the text form in which a secret stands in config.ini. It works with the key folder of the
// running test, so it belongs inside tests of the fixture below, which sets XDG_CONFIG_HOME.
QString Protect(const QString &secret)
{
    QString stored, error;
    // ASSERT would need a function that returns void; after a failure the test goes on with
    // whatever is in stored.
    EXPECT_TRUE(ProtectToBase64(secret, stored, &error)) << error.toStdString();
    return stored;
}

// Named expectations, so that a failing field names itself.
struct TextField {
    const char *name;
    // The values are copied as a list is built, so a list must be built after the load it is to
    // check.
    QString got, want;
};
struct NumberField {
    const char *name;
    int got, want;
};

// EXPECT rather than ASSERT lets one run report every field that differs, each under the name
// given by its trace.
void ExpectFields(std::initializer_list<TextField> texts, std::initializer_list<NumberField> numbers)
{
    for (const auto &f : texts) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(f.got, f.want);
    }
    for (const auto &n : numbers) {
        SCOPED_TRACE(n.name);
        EXPECT_EQ(n.got, n.want);
    }
}

// A program folder of its own for each test, a key folder of its own, and g_SaveLog away from its default.
class AppConfigTest : public testing::Test
{
protected:
    // With the flag at 1, a load that takes the default must really write 0; had it started at 0,
    // a load that never touched it would pass as well.
    void SetUp() override { g_SaveLog = 1; }
    void TearDown() override { g_SaveLog = 0; }

    // Ends in a slash because file and folder names are appended to it directly.
    QString ExeDir() const { return QString::fromStdString(dir_.path()) + u'/'; }
    QString IniPath() const { return ExeDir() + u"config.ini"_qs; }

    // Loads `file` as config.ini into `cfg` with a log of its own: what the log got.
    QString LoadLogged(const QByteArray &file, AppConfig &cfg)
    {
        // The log has to be open before the load and closed before it is read. What it holds also
        // depends on the file: the load sets g_SaveLog from SaveLog, and without that key the flag
        // falls to 0.
        const QString logPath = ExeDir() + u"log.txt"_qs;
        // Rows of one test share this path; lines left from an earlier row would upset the counts.
        QFile::remove(logPath);
        EXPECT_TRUE(OpenLogFile(logPath));
        WriteBytes(IniPath(), file);
        TIniFile ini(IniPath());
        QString error;
        EXPECT_TRUE(LoadAppConfig(ini, ExeDir(), cfg, &error)) << error.toStdString();
        CloseLogFile();
        return QString::fromUtf8(ReadBytes(logPath));
    }

    // Must stay above xdg_, whose initializer uses it: members are built in the order they are
    // declared.
    testsupport::TempDir dir_;
    testsupport::ScopedEnv xdg_{"XDG_CONFIG_HOME", dir_ / "keys"};
};

// A missing file is no error. The load fills in the defaults, creates the profile folder and
// leaves a config.ini with an empty UserAgent, which is all it writes.
TEST_F(AppConfigTest, NoConfigFileGivesTheDefaultsAndAddsUserAgent)
{
    TIniFile ini(IniPath());
    AppConfig cfg;
    QString error;
    ASSERT_TRUE(LoadAppConfig(ini, ExeDir(), cfg, &error)) << error.toStdString();

    // MailAutoCheck is a text field whose default is "0", unlike its neighbours, which stay empty.
    // It is therefore compared as text.
    const std::initializer_list<TextField> kTexts = {
        {"ProfileDir", cfg.ProfileDir, ExeDir() + u"edge_profile"_qs},
        {"HomePage", cfg.HomePage, {}},
        {"ChatGPTApiKey", cfg.ChatGPTApiKey, {}},
        {"ChatGPTModel", cfg.ChatGPTModel, {}},
        {"ChromePath", cfg.ChromePath, u"/usr/bin/chromium"_qs},
        {"UserAgent", cfg.UserAgent, {}},
        {"LoadEndJS", cfg.LoadEndJS, {}},
        {"DBHostName", cfg.DBHostName, {}},
        {"DBPassword", cfg.DBPassword, {}},
        {"MailAutoCheck", cfg.MailAutoCheck, u"0"_qs},
        {"MailPort", cfg.MailPort, {}},
        {"MailPass", cfg.MailPass, {}},
    };
    const std::initializer_list<NumberField> kNumbers = {
        {"DebugPort", cfg.DebugPort, 9222},
        {"StepTimeout", cfg.StepTimeout, 0},
        {"ShowBrowserWindow", cfg.ShowBrowserWindow, 1},
        {"ShowDevToolsOption", cfg.ShowDevToolsOption, 0},
        {"DefaultSleep", cfg.DefaultSleep, 0},
        {"QuitAtEnd", cfg.QuitAtEnd, 0},
        {"AutoStartCDP", cfg.AutoStartCDP, 0},
        {"g_SaveLog", g_SaveLog.load(), 0},
        {"Width", cfg.Width, 1000},
        {"Height", cfg.Height, 800},
    };
    ExpectFields(kTexts, kNumbers);
    // Limits are given in megabytes and kept in bytes: a shift by 20 multiplies by 1048576.
    EXPECT_EQ(cfg.DownloadMaxBytes, qint64(kDefaultDownloadMaxMB) << 20);
    EXPECT_EQ(cfg.AiServices.OpenAIBaseUrl, DefaultOpenAIBaseUrl());
    EXPECT_EQ(cfg.AiServices.EdinetDownloadBaseUrl, DefaultEdinetBaseUrl());
    EXPECT_EQ(cfg.Placement, WindowPlacement::ScreenCenter);
    EXPECT_TRUE(QDir(ExeDir() + u"edge_profile"_qs).exists());
    // Comparing the whole file shows that no other default was written out with UserAgent.
    EXPECT_EQ(ReadBytes(IniPath()), "[Browser]\r\nUserAgent=\r\n");
}

TEST_F(AppConfigTest, EveryKeyWithItsConversion)
{
    // Several lines are traps. The port under [HTTPServer] must not reach DebugPort, and the Top,
    // Left, Height and Width under [Browser] must lose to those under [Position].
    // ShowBrowserWindow=abc is no number and takes its default, while the empty Timeout gives 0.
    const QByteArray file = "[Browser]\r\n"
                            "ProfileDir=" +
        ExeDir().toUtf8() +
        "prof\\one\r\n"
        "HomePage=https://example.test/\r\n"
        "Port=0x2400\r\n"
        "Timeout=\r\n"
        "ShowBrowserWindow=abc\r\n"
        "ShowDevTools=$10\r\n"
        "DefaultSleep=250\r\n"
        "SaveLog=1\r\n"
        "Quit=1\r\n"
        "ChromePath=/opt\\chromium\\chrome\r\n"
        "AutoStartCDP=1\r\n"
        "MaxDownloadMB=4096\r\n"
        "UserAgent=Agent/1.0 (テスト)\r\n"
        "LoadEndJS=end.js\r\n"
        "Top=11\r\nLeft=12\r\nHeight=613\r\nWidth=814\r\n"
        "[HTTPServer]\r\nBindings=0.0.0.0\r\nPort=0x1F91\r\n"
        "[ChatGPT]\r\napiKey=" +
        Protect(u"sk-key"_qs).toLatin1() +
        "\r\nmodel=gpt-4o\r\nBaseUrl=http://chat.test/\r\n"
        "[EDINET]\r\nBaseUrl=http://edinet.test//\r\nMaxDownloadMB=300\r\nMaxUnpackMB=-1\r\n"
        "[database]\r\nHostName=db.local\r\nDatabase=crm\r\nUserName=app\r\nPassword=plain-pw\r\n"
        "[Mail]\r\nAutoCheck=1\r\nPOPHost=pop.test\r\nPort=995x\r\nUser=me\r\n"
        "Pass=" +
        Protect(u"メール"_qs).toLatin1() +
        "\r\n"
        "[Position]\r\nWidth=1280\r\nHeight=0x2D0\r\nTop=-5\r\nLeft=30\r\n"
        "[HTML]\r\nRangeStart=A1\r\nColEnd=Z\r\n";
    WriteBytes(IniPath(), file);
    TIniFile ini(IniPath());
    AppConfig cfg;
    QString error;
    ASSERT_TRUE(LoadAppConfig(ini, ExeDir(), cfg, &error)) << error.toStdString();

    // Backslashes in ProfileDir and ChromePath become slashes. MailPort is kept as text, so 995x
    // survives unchanged, and the database password is accepted although it is not protected.
    const std::initializer_list<TextField> kTexts = {
        {"ProfileDir", cfg.ProfileDir, ExeDir() + u"prof/one"_qs},
        {"HomePage", cfg.HomePage, u"https://example.test/"_qs},
        {"ChatGPTApiKey", cfg.ChatGPTApiKey, u"sk-key"_qs},
        {"ChatGPTModel", cfg.ChatGPTModel, u"gpt-4o"_qs},
        {"ChromePath", cfg.ChromePath, u"/opt/chromium/chrome"_qs},
        {"UserAgent", cfg.UserAgent, u"Agent/1.0 (テスト)"_qs},
        {"LoadEndJS", cfg.LoadEndJS, u"end.js"_qs},
        {"DBHostName", cfg.DBHostName, u"db.local"_qs},
        {"DBDatabase", cfg.DBDatabase, u"crm"_qs},
        {"DBUserName", cfg.DBUserName, u"app"_qs},
        {"DBPassword", cfg.DBPassword, u"plain-pw"_qs},
        {"MailAutoCheck", cfg.MailAutoCheck, u"1"_qs},
        {"MailHost", cfg.MailHost, u"pop.test"_qs},
        {"MailPort", cfg.MailPort, u"995x"_qs},
        {"MailUser", cfg.MailUser, u"me"_qs},
        {"MailPass", cfg.MailPass, u"メール"_qs},
    };
    // Numbers may be decimal or hexadecimal with 0x or $: 0x2400 gives 9216, $10 gives 16 and
    // 0x2D0 gives 720. A sign is taken as well, so Top is -5.
    const std::initializer_list<NumberField> kNumbers = {
        {"DebugPort", cfg.DebugPort, 9216},
        {"StepTimeout", cfg.StepTimeout, 0},
        {"ShowBrowserWindow", cfg.ShowBrowserWindow, 1},
        {"ShowDevToolsOption", cfg.ShowDevToolsOption, 16},
        {"DefaultSleep", cfg.DefaultSleep, 250},
        {"QuitAtEnd", cfg.QuitAtEnd, 1},
        {"AutoStartCDP", cfg.AutoStartCDP, 1},
        {"g_SaveLog", g_SaveLog.load(), 1},
        {"Width", cfg.Width, 1280},
        {"Height", cfg.Height, 720},
        {"Top", cfg.Top, -5},
        {"Left", cfg.Left, 30},
    };
    ExpectFields(kTexts, kNumbers);
    // The cast comes before the shift because 4096 MB is 4294967296 bytes, one more than 32 bits
    // can hold.
    EXPECT_EQ(cfg.DownloadMaxBytes, qint64(4096) << 20);
    // The AI services' settings, which the report window and the AI commands are handed.
    EXPECT_EQ(cfg.AiServices.OpenAIBaseUrl, u"http://chat.test"_qs);
    // One BaseUrl sets both EDINET addresses, and both slashes at its end are dropped.
    EXPECT_EQ(cfg.AiServices.EdinetBaseUrl, u"http://edinet.test"_qs);
    EXPECT_EQ(cfg.AiServices.EdinetDownloadBaseUrl, u"http://edinet.test"_qs);
    EXPECT_EQ(cfg.AiServices.EdinetMaxDownloadBytes, qint64(300) << 20);
    // MaxUnpackMB=-1 is a number but no usable limit, so the default stands in for it.
    EXPECT_EQ(cfg.AiServices.EdinetZipLimits.extractBytes, qint64(kDefaultEdinetMaxUnpackMB) << 20);
    EXPECT_EQ(cfg.Placement, WindowPlacement::Designed);
    // The folder is created under the converted path, as prof/one, and not with a backslash in its
    // name.
    EXPECT_TRUE(QDir(ExeDir() + u"prof/one"_qs).exists());
    EXPECT_EQ(ReadBytes(IniPath()), file) << "UserAgent was present; nothing may be written";
}

// The API key and the mail password count only in protected form; plain text there loads as empty.
// The database password is different: what is not a protected value is kept as it stands, even
// where it has the form of Base64.
TEST_F(AppConfigTest, ProtectedValues)
{
    struct Case {
        const char *name;
        const char *section, *key;
        QString stored;
        // A pointer to member lets each row name the field it checks, so one loop serves all three
        // secrets.
        QString AppConfig::*field;
        QString want;
    };
    const Case kCases[] = {
        {"api_key_protected", "ChatGPT", "apiKey", Protect(u"sk-abc"_qs), &AppConfig::ChatGPTApiKey, u"sk-abc"_qs},
        {"api_key_plain_is_dropped", "ChatGPT", "apiKey", u"sk-abc"_qs, &AppConfig::ChatGPTApiKey, {}},
        {"mail_pass_protected", "Mail", "Pass", Protect(u"p w"_qs), &AppConfig::MailPass, u"p w"_qs},
        {"mail_pass_plain_is_dropped", "Mail", "Pass", u"secret"_qs, &AppConfig::MailPass, {}},
        {"db_password_protected", "database", "Password", Protect(u"db-pw"_qs), &AppConfig::DBPassword, u"db-pw"_qs},
        {"db_password_plain_kept", "database", "Password", u"db-pw"_qs, &AppConfig::DBPassword, u"db-pw"_qs},
        {"db_password_plain_base64_kept", "database", "Password", u"QUJDRA=="_qs, &AppConfig::DBPassword,
         u"QUJDRA=="_qs},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        // The empty UserAgent is there so that the load has nothing to write back.
        WriteBytes(IniPath(),
                   "[Browser]\r\nUserAgent=\r\n[" + QByteArray(c.section) + "]\r\n" + c.key + "=" + c.stored.toUtf8() +
                       "\r\n");
        TIniFile ini(IniPath());
        AppConfig cfg;
        // The error pointer may be null when the caller does not want the text.
        ASSERT_TRUE(LoadAppConfig(ini, ExeDir(), cfg, nullptr));
        EXPECT_EQ(cfg.*c.field, c.want);
    }
}

// The saved place is used only when both keys are present. What counts is presence, not value:
// empty Top and Left still give Designed at 0, 0. Width and Height are read independently of them.
TEST_F(AppConfigTest, WindowPlacementNeedsBothTopAndLeft)
{
    struct Case {
        const char *name;
        QByteArray position;
        WindowPlacement placement;
        int top, left, width, height;
    };
    // In top_only, Top=50 is dropped and Top stays 0, while Width=900 is taken and the height
    // falls back to 800. Places far off, such as -30 and 4000, are passed on as they are; the load
    // does not fit them to a screen.
    const Case kCases[] = {
        {"no_section", "", WindowPlacement::ScreenCenter, 0, 0, 1000, 800},
        {"top_only", "[Position]\r\nTop=50\r\nWidth=900\r\n", WindowPlacement::ScreenCenter, 0, 0, 900, 800},
        {"left_only", "[Position]\r\nLeft=50\r\nHeight=700\r\n", WindowPlacement::ScreenCenter, 0, 0, 1000, 700},
        {"both", "[Position]\r\nTop=-30\r\nLeft=4000\r\n", WindowPlacement::Designed, -30, 4000, 1000, 800},
        {"both_empty_values", "[position]\r\ntop=\r\nleft=\r\n", WindowPlacement::Designed, 0, 0, 1000, 800},
        {"unconvertible_size", "[Position]\r\nWidth=wide\r\n", WindowPlacement::ScreenCenter, 0, 0, 1000, 800},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        WriteBytes(IniPath(), "[Browser]\r\nUserAgent=\r\n" + c.position);
        TIniFile ini(IniPath());
        AppConfig cfg;
        ASSERT_TRUE(LoadAppConfig(ini, ExeDir(), cfg, nullptr));
        EXPECT_EQ(cfg.Placement, c.placement);
        EXPECT_EQ(cfg.Top, c.top);
        EXPECT_EQ(cfg.Left, c.left);
        EXPECT_EQ(cfg.Width, c.width);
        EXPECT_EQ(cfg.Height, c.height);
    }
}

// When UserAgent is missing the load writes it in the middle of its reading, and a refused write
// ends the load there. The order in which settings are read thus decides which of them are filled
// in after a failure; moving a read across that write changes this test.
TEST_F(AppConfigTest, RefusedUserAgentWriteStopsThePass)
{
    // UserAgent is left out on purpose, since its absence is what makes the load write.
    WriteBytes(IniPath(),
               "[Browser]\r\nPort=9300\r\nLoadEndJS=end.js\r\n"
               "[ChatGPT]\r\nmodel=m\r\n"
               "[database]\r\nHostName=db\r\n[Mail]\r\nPOPHost=pop\r\n"
               "[Position]\r\nTop=1\r\nLeft=2\r\n");
    ASSERT_EQ(::chmod(QFile::encodeName(IniPath()).constData(), 0444), 0);
    TIniFile ini(IniPath());
    AppConfig cfg;
    QString error;
    EXPECT_FALSE(LoadAppConfig(ini, ExeDir(), cfg, &error));
    // The Japanese text says that the file cannot be written to.
    EXPECT_EQ(error, IniPath() + u" に書き込めません"_qs);

    // Read before the write ...
    EXPECT_EQ(cfg.DebugPort, 9300);
    EXPECT_EQ(cfg.ChatGPTModel, u"m"_qs);
    // ... and left as they were after it.
    EXPECT_TRUE(cfg.LoadEndJS.isEmpty());
    EXPECT_TRUE(cfg.DBHostName.isEmpty());
    EXPECT_TRUE(cfg.MailHost.isEmpty());
    // Fields after the stop hold what a new AppConfig holds, not the defaults of a finished load:
    // MailAutoCheck is empty instead of "0", and Width is 0 instead of 1000. After a false result
    // cfg is only partly filled.
    EXPECT_TRUE(cfg.MailAutoCheck.isEmpty());
    EXPECT_EQ(cfg.Width, 0);
    EXPECT_EQ(cfg.Placement, WindowPlacement::Unset);

    // With the key present nothing is written, so a read-only file is fine.
    WriteBytes(IniPath(), "[Browser]\r\nuseragent=\r\n[database]\r\nHostName=db\r\n");
    // WriteBytes has replaced the file, so the mode must be set anew.
    ASSERT_EQ(::chmod(QFile::encodeName(IniPath()).constData(), 0444), 0);
    // The same TIniFile sees the file written since, and the key useragent in lower case counts as
    // present. Either one failing would bring back the refused write.
    EXPECT_TRUE(LoadAppConfig(ini, ExeDir(), cfg, &error));
    EXPECT_EQ(cfg.DBHostName, u"db"_qs);
}

// Saving and loading must agree on key names and on the order top, left, width, height. All four
// are plain integers, so swapped arguments would still compile; the different values here expose
// that.
TEST_F(AppConfigTest, SavedPositionIsRestoredAtTheNextStart)
{
    // There is no config.ini yet; the first save creates it.
    TIniFile ini(IniPath());
    QString error;
    ASSERT_TRUE(SaveWindowPosition(&ini, -10, 20, 1280, 720, &error)) << error.toStdString();
    EXPECT_EQ(ReadBytes(IniPath()), "[Position]\r\nTop=-10\r\nLeft=20\r\nWidth=1280\r\nHeight=720\r\n");

    AppConfig cfg;
    ASSERT_TRUE(LoadAppConfig(ini, ExeDir(), cfg, &error));
    EXPECT_EQ(cfg.Placement, WindowPlacement::Designed);
    // The inner parentheses keep the commas between the braces from splitting the macro's
    // arguments.
    EXPECT_EQ((std::array{cfg.Top, cfg.Left, cfg.Width, cfg.Height}), (std::array{-10, 20, 1280, 720}));

    // A second close replaces the values where they stand.
    ASSERT_TRUE(SaveWindowPosition(&ini, 1, 2, 3, 4, &error));
    // [Browser] comes from the load in between, which added the missing UserAgent. The save leaves
    // that section alone and keeps [Position] first, without adding a second one.
    EXPECT_EQ(ReadBytes(IniPath()),
              "[Position]\r\nTop=1\r\nLeft=2\r\nWidth=3\r\nHeight=4\r\n[Browser]\r\nUserAgent=\r\n");

    // Without an ini there is nowhere to save to, and that counts as success.
    EXPECT_TRUE(SaveWindowPosition(nullptr, 1, 2, 3, 4, &error));

    ASSERT_EQ(::chmod(QFile::encodeName(IniPath()).constData(), 0444), 0);
    // A refused save reports the same text as a refused write during the load.
    EXPECT_FALSE(SaveWindowPosition(&ini, 5, 6, 7, 8, &error));
    EXPECT_EQ(error, IniPath() + u" に書き込めません"_qs);
}

// This reader has rules of its own: it takes a path rather than a TIniFile, and it goes through
// every [HTML] section, a later value replacing an earlier one. For the other sections only the
// first counts.
TEST_F(AppConfigTest, HtmlRangeSettings)
{
    using Six = std::array<QString, 6>; // RangeStart, RangeEnd, RowStart, RowEnd, ColStart, ColEnd
    // Puts the six fields into one array, so that a single comparison also catches a value that
    // landed in the wrong field.
    const auto AsSix = [](const HtmlRangeSettings &s) {
        return Six{s.RangeStart, s.RangeEnd, s.RowStart, s.RowEnd, s.ColStart, s.ColEnd};
    };
    // Builds an expected result from its first values and leaves the rest empty. The list must not
    // hold more than six, because the copy does not check for room.
    const auto W = [](std::initializer_list<QString> leading) {
        Six six;
        std::copy(leading.begin(), leading.end(), six.begin());
        return six;
    };
    struct Case {
        const char *name;
        QByteArray file;
        Six want;
    };
    // In later_html_section_overrides RowStart is 1, the 9 under [Other] is passed over, and the
    // second [HTML] makes it 2. The line [Other has no closing bracket and so does not end [HTML],
    // which is why RowEnd=5 still counts. Blanks and control characters go from both ends of names
    // and values, but quotes stay.
    const Case kCases[] = {
        {"lower_case_section_and_key", "[html]\r\nrangestart=A1\r\n", W({u"A1"_qs})},
        {"number_sign_is_not_a_comment", "[HTML]\r\n#RangeStart=x\r\nRangeEnd=y\r\n", W({{}, u"y"_qs})},
        {"semicolon_is_a_comment", "[HTML]\r\n;RangeStart=x\r\n", Six{}},
        {"line_without_equals", "[HTML]\r\nRangeStart\r\n", Six{}},
        {"blanks_around_first_equals", "[HTML]\r\n RangeStart = a=b \r\n", W({u"a=b"_qs})},
        {"quotes_kept", "[HTML]\r\nRangeEnd=\"x y\"\r\n", W({{}, u"\"x y\""_qs})},
        {"later_html_section_overrides", "[HTML]\r\nRowStart=1\r\n[Other]\r\nRowStart=9\r\n[HTML]\r\nRowStart=2\r\n",
         W({{}, {}, u"2"_qs})},
        {"other_section_ignored", "RowEnd=0\r\n[Other]\r\nColStart=C\r\n", Six{}},
        {"unclosed_bracket_line_is_a_key_line", "[HTML]\r\n[Other\r\nRowEnd=5\r\n", W({{}, {}, {}, u"5"_qs})},
        {"bom_and_cr_breaks_utf8", "\xEF\xBB\xBF[HTML]\rColStart=列\rColEnd=終\r",
         W({{}, {}, {}, {}, u"列"_qs, u"終"_qs})},
        {"control_chars_trimmed", "[ HTML ]\r\n\tColEnd\x01=\x02v\x1f\r\n", W({{}, {}, {}, {}, {}, u"v"_qs})},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        WriteBytes(IniPath(), c.file);
        QString error;
        HtmlRangeSettings got;
        // A field the file does not set must come back empty, not with what the caller had in it.
        got.RowEnd = u"stale"_qs;
        EXPECT_TRUE(LoadHtmlRangeSettings(IniPath(), got, &error));
        EXPECT_TRUE(error.isEmpty());
        EXPECT_EQ(AsSix(got), c.want);
    }

    QString error;
    HtmlRangeSettings got;
    got.RangeStart = u"stale"_qs;
    // An absent file gives false without an error text, whereas a path that exists but cannot be
    // read as a file gives false with one. Callers can tell the two apart only by the text.
    EXPECT_FALSE(LoadHtmlRangeSettings(ExeDir() + u"absent.ini"_qs, got, &error));
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(AsSix(got), Six{});

    // A folder of that name exists but cannot be read as a file.
    QDir().mkpath(ExeDir() + u"dir.ini"_qs);
    EXPECT_FALSE(LoadHtmlRangeSettings(ExeDir() + u"dir.ini"_qs, got, &error));
    EXPECT_FALSE(error.isEmpty());
}

// Any number other than 0 means hidden, so 0x10 and -1 do. The word true is no number and counts
// as 0, as do a missing key and a missing file.
TEST_F(AppConfigTest, StartHiddenIsANumberReadAsUtf8)
{
    struct Case {
        const char *name;
        // Without a value the row has no file at all, which differs from an empty file.
        std::optional<QByteArray> file;
        bool want;
    };
    // QByteArrayLiteral takes its length from the literal, so the zero bytes inside the UTF-16 row
    // are kept. In that row \0001 is a zero byte followed by the digit 1, because an octal escape
    // ends after three digits.
    const Case kCases[] = {
        {"one", "[Mail]\r\nStartHidden=1\r\n", true},
        {"word_true", "[Mail]\r\nStartHidden=true\r\n", false},
        {"zero", "[Mail]\r\nStartHidden=0\r\n", false},
        {"hex", "[mail]\r\nstarthidden=0x10\r\n", true},
        {"dollar_zero", "[Mail]\r\nStartHidden=$0\r\n", false},
        {"negative", "[Mail]\r\nStartHidden=-1\r\n", true},
        {"missing_key", "[Mail]\r\nUser=x\r\n", false},
        {"missing_file", std::nullopt, false},
        {"utf8_bom", "\xEF\xBB\xBF[Mail]\r\nStartHidden=2\r\n", true},
        {"utf16_not_read",
         QByteArrayLiteral("\xFF\xFE[\0M\0a\0i\0l\0]\0\r\0\n\0S\0t\0a\0r\0t\0H\0i\0d\0d\0e\0n\0=\0001\0"), false},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        // Clears away the previous row's file, which would otherwise still be there for
        // missing_file.
        QFile::remove(IniPath());
        if (c.file)
            WriteBytes(IniPath(), *c.file);
        QString error;
        EXPECT_EQ(ReadStartHidden(IniPath(), &error), c.want);
        // No row may leave an error text, not even the one whose file is missing.
        EXPECT_TRUE(error.isEmpty());
    }
}

// A setting read as a number whose value is none is named at the start, with the default taken in its
// place; the value taken stays what it always was. Each row is one whole config.ini; `said` the line the
// log must hold (empty: the log names no setting).
TEST_F(AppConfigTest, SettingsThatAreNoNumberAreNamed)
{
    struct Case {
        const char *name;
        QByteArray file;
        QString said;
        int quit;
    };
    // The message spells section and key as the program does, whatever the file has, but quotes
    // the value as written without the blanks around it: quit = On under [browser] is reported as
    // [Browser] Quit=On. The number named is that key's own default, such as 1024 for
    // MaxDownloadMB and 30000 for ReplyTimeout. An empty value is not reported.
    const Case kCases[] = {
        {"quit_yes", "[Browser]\r\nSaveLog=1\r\nQuit=yes\r\n",
         u"config.ini: [Browser] Quit=yes is not a whole number; 0 is used"_qs, 0},
        {"key_in_other_case", "[browser]\r\nSaveLog=1\r\nquit = On \r\n",
         u"config.ini: [Browser] Quit=On is not a whole number; 0 is used"_qs, 0},
        {"download_cap_with_a_unit", "[Browser]\r\nSaveLog=1\r\nMaxDownloadMB=1GB\r\n",
         u"config.ini: [Browser] MaxDownloadMB=1GB is not a whole number; 1024 is used"_qs, 0},
        {"reply_timeout_in_seconds", "[Browser]\r\nSaveLog=1\r\nReplyTimeout=30s\r\n",
         u"config.ini: [Browser] ReplyTimeout=30s is not a whole number; 30000 is used"_qs, 0},
        {"fraction", "[Browser]\r\nSaveLog=1\r\nTimeout=2.5\r\n",
         u"config.ini: [Browser] Timeout=2.5 is not a whole number; 0 is used"_qs, 0},
        {"edinet_limit", "[Browser]\r\nSaveLog=1\r\n[EDINET]\r\nMaxUnpackMB=lots\r\n",
         u"config.ini: [EDINET] MaxUnpackMB=lots is not a whole number; 1024 is used"_qs, 0},
        {"window_width", "[Browser]\r\nSaveLog=1\r\n[Position]\r\nWidth=wide\r\n",
         u"config.ini: [Position] Width=wide is not a whole number; 1000 is used"_qs, 0},
        {"start_hidden_word", "[Browser]\r\nSaveLog=1\r\n[Mail]\r\nStartHidden=true\r\n",
         u"config.ini: [Mail] StartHidden=true is not a whole number; 0 is used"_qs, 0},
        // What the number rule takes is said nothing about.
        {"decimal", "[Browser]\r\nSaveLog=1\r\nQuit=1\r\n", {}, 1},
        {"blanks_around", "[Browser]\r\nSaveLog=1\r\nQuit=\t 1 \r\n", {}, 1},
        {"hex_and_sign", "[Browser]\r\nSaveLog=1\r\nQuit=0x1\r\nTimeout=-5\r\nShowDevTools=$10\r\n", {}, 1},
        {"empty_value", "[Browser]\r\nSaveLog=1\r\nQuit=\r\nTimeout=\r\n", {}, 0},
        {"words_in_text_keys", "[Browser]\r\nSaveLog=1\r\nHomePage=yes\r\n[Mail]\r\nPort=995x\r\n", {}, 0},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        AppConfig cfg;
        const QString log = LoadLogged(c.file, cfg);
        // Checked in every row, so that reporting a value cannot change what is taken from it.
        EXPECT_EQ(cfg.QuitAtEnd, c.quit);
        if (c.said.isEmpty()) {
            EXPECT_FALSE(log.contains(u"is not a whole number"_qs)) << log.toStdString();
        } else {
            EXPECT_TRUE(log.contains(c.said)) << log.toStdString();
            // Once, however often the key is read.
            EXPECT_EQ(log.count(u"is not a whole number"_qs), 1) << log.toStdString();
        }
    }
}

// A line of config.ini that nobody reads is named at the start, logged with its line: a misspelt key, or
// one put before its section, would otherwise steer the run unseen (a misspelt AutoStartCDP leaves an
// unattended run waiting for ever). Each row is one whole config.ini; `said` the lines the log must hold,
// in order (empty: the log names no line). No value is ever said: it may be a secret.
TEST_F(AppConfigTest, LinesNobodyReadsAreNamed)
{
    struct Case {
        const char *name;
        QByteArray file;
        QStringList said;
    };
    const Case cases[] = {
        {"misspelt_key",
         "[Browser]\r\nSaveLog=1\r\nAutoStartCPD=1\r\n",
         {u"config.ini: line 3: [Browser] AutoStartCPD is not a setting the program knows (did you mean "
          "AutoStartCDP?); it is ignored"_qs}},
        {"key_nobody_knows",
         "[Browser]\r\nSaveLog=1\r\nColour=blue\r\n",
         {u"config.ini: line 3: [Browser] Colour is not a setting the program knows; it is ignored"_qs}},
        {"keys_before_any_section",
         "Quit=1\r\nPass=hunter2\r\n[Browser]\r\nSaveLog=1\r\n",
         {u"config.ini: line 1: Quit stands before any [Section]; it is ignored"_qs,
          u"config.ini: line 2: Pass stands before any [Section]; it is ignored"_qs}},
        {"misspelt_section",
         "[Browser]\r\nSaveLog=1\r\nUserAgent=\r\n[Brwoser]\r\nQuit=1\r\n",
         {u"config.ini: line 4: [Brwoser] is not a section the program knows (did you mean [Browser]?); its keys are "
          "ignored"_qs}},
        {"second_section",
         "[Browser]\r\nSaveLog=1\r\nUserAgent=\r\n[Mail]\r\nUser=a\r\n[browser]\r\nQuit=1\r\n",
         {u"config.ini: line 6: [Browser] comes a second time; only the first, on line 1, is read: the keys under this "
          "one are ignored"_qs}},
        {"second_key",
         "[Browser]\r\nSaveLog=1\r\nQuit=1\r\nquit=0\r\n",
         {u"config.ini: line 4: [Browser] Quit comes a second time in its section; only the first, on line 3, is "
          "read"_qs}},
        {"neither_section_nor_key",
         "[Browser]\r\nSaveLog=1\r\nQuit 1\r\n=1\r\n",
         {u"config.ini: line 3: neither a [Section] line nor a Key=value line (nor a ; comment); it is ignored"_qs,
          u"config.ini: line 4: neither a [Section] line nor a Key=value line (nor a ; comment); it is ignored"_qs}},
        {"a_value_is_never_said",
         "[Browser]\r\nSaveLog=1\r\nUserAgent=\r\n[ChatGPT]\r\napiKeys=sk-NEVERSAID\r\n",
         {u"config.ini: line 5: [ChatGPT] apiKeys is not a setting the program knows (did you mean apiKey?); it is "
          "ignored"_qs}},
        // Line numbers are those of the file as it is then: with the empty UserAgent written back.
        {"numbered_after_the_write_back",
         "[Browser]\r\nSaveLog=1\r\n\r\n[Mail]\r\nUsr=a\r\n",
         {u"config.ini: line 6: [Mail] Usr is not a setting the program knows (did you mean User?); it is ignored"_qs}},
        // What every reader takes is said nothing about: names in any case, blanks, comments, the keys
        // that steer nothing, [HTML] as often as it comes.
        {"every_kind_of_known_line",
         "; settings\r\n\r\n[ browser ]\r\n savelog = 1 "
         "\r\nTop=5\r\nPort=9222\r\n[HTTPServer]\r\nBindings=127.0.0.1\r\n"
         "[Mail]\r\nPort=995\r\n[HTML]\r\nRangeStart=a\r\n[HTML]\r\nRangeStart=b\r\n[Position]\r\nTop=1\r\n",
         {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        AppConfig cfg;
        const QString log = LoadLogged(c.file, cfg);
        qsizetype from = 0;
        for (const QString &line : c.said) {
            const qsizetype at = log.indexOf(line, from);
            EXPECT_GE(at, 0) << line.toStdString() << "\n" << log.toStdString();
            // Each search starts no earlier than the previous match, which checks the order. A
            // line that is not found gives -1, and the maximum then keeps the old place so that
            // the remaining lines are still looked for.
            from = std::max(from, at);
        }
        // Counting the common beginning of these messages also catches a line that was reported
        // without being expected.
        EXPECT_EQ(log.count(u"config.ini: line "_qs), c.said.size()) << log.toStdString();
        EXPECT_FALSE(log.contains(u"hunter2"_qs) || log.contains(u"NEVERSAID"_qs)) << log.toStdString();
    }
}

// The settings the program knows are those the README tells of, and no others: a key documented there is
// never called unknown, and one the program knows is documented.
TEST(KnownSettings, AreTheReadmesSettings)
{
    // QUORVEL_SOURCE_DIR has to be a string literal, as it is joined to the file name at compile
    // time. The test reads the source tree when it runs, so that tree must still be there.
    QFile readme(QStringLiteral(QUORVEL_SOURCE_DIR "/README.md"));
    ASSERT_TRUE(readme.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(readme.readAll());
    // The line break in front makes sure that the text found is a heading and not a mention inside
    // a line.
    const qsizetype from = text.indexOf(u"\n## Settings (config.ini)"_qs);
    ASSERT_GE(from, 0);
    // Starts one character further on, as the search would otherwise find the same heading again.
    const qsizetype to = text.indexOf(u"\n## "_qs, from + 1);
    std::set<QString> documented;
    for (const QString &row : text.mid(from, to - from).split(u'\n')) {
        // The bar at the start of a row makes the first cell empty, so the section is in cell 1
        // and its keys are in cell 2. The heading row and the row of dashes are passed over.
        const QStringList cells = row.split(u'|');
        // "| section | key, key | default | what |"
        if (cells.size() < 5 || !row.startsWith(u'|') || cells[1].trimmed() == u"section"_qs ||
            cells[1].trimmed().startsWith(u'-'))
            continue;
        for (const QString &key : cells[2].split(u','))
            documented.insert(cells[1].trimmed() + u'/' + key.trimmed());
    }
    // Built in the same section/key form as the documented names. The comparison minds upper and
    // lower case, although a load takes names in any case.
    std::set<QString> known;
    for (const KnownSettingSection &section : KnownSettings())
        for (const QString &key : section.Keys)
            known.insert(section.Section + u'/' + key);
    // Guards the reading of the table: if its layout changed and hardly any row were recognised,
    // the next loop would have little left to check.
    EXPECT_GT(documented.size(), 40u);
    for (const QString &key : documented)
        EXPECT_TRUE(known.count(key)) << "documented, not known: " << key.toStdString();
    for (const QString &key : known)
        EXPECT_TRUE(documented.count(key)) << "known, not documented: " << key.toStdString();
}

// Follows three secrets through a load, damaged input and a refused save, all with the log open.
// Searching for text that is absent proves something only if the log was really written, hence the
// checks on g_SaveLog and on the line added at the end.
TEST_F(AppConfigTest, SecretsNeverReachTheProgramLog)
{
    const QString logPath = ExeDir() + u"20260101.txt"_qs;
    ASSERT_TRUE(OpenLogFile(logPath));
    // Each secret holds a distinctive text that could not turn up in the log by chance.
    const QString apiKey = u"sk-LOGCHECK-api"_qs, mailPass = u"LOGCHECK-mail"_qs, dbPass = u"LOGCHECK-db"_qs;
    WriteBytes(IniPath(),
               "[Browser]\r\nSaveLog=1\r\nUserAgent=\r\n"
               "[ChatGPT]\r\napiKey=" +
                   Protect(apiKey).toLatin1() +
                   "\r\n"
                   "[database]\r\nPassword=" +
                   Protect(dbPass).toLatin1() +
                   "\r\n"
                   "[Mail]\r\nPass=" +
                   Protect(mailPass).toLatin1() + "\r\n");
    TIniFile ini(IniPath());
    AppConfig cfg;
    QString error;
    ASSERT_TRUE(LoadAppConfig(ini, ExeDir(), cfg, &error));
    ASSERT_EQ(g_SaveLog.load(), 1);
    // Shows that the load really had the secret in plain text and so could have logged it.
    ASSERT_EQ(cfg.ChatGPTApiKey, apiKey);

    // Failing decryptions stay silent too, and so does a refused write as the construction logs it.
    QString plain;
    // Cut to 30 characters, the stored value is incomplete. The results of these calls are not
    // checked, since only what they might log matters here.
    DpapiDecryptBase64(Protect(apiKey).left(30), plain);
    QFile::remove(MasterKeyPath());
    DpapiDecryptBase64(Protect(mailPass), plain);
    ASSERT_EQ(::chmod(QFile::encodeName(IniPath()).constData(), 0444), 0);
    EXPECT_FALSE(SaveWindowPosition(&ini, 1, 2, 3, 4, &error));
    // The error text names the path of the file. This line is also the one looked for below as
    // proof that the log was being written.
    AppendLog(u"TForm1 - Error "_qs + error);
    CloseLogFile();

    const QString log = QString::fromUtf8(ReadBytes(logPath));
    EXPECT_TRUE(log.contains(u"TForm1 - Error "_qs)) << "the log was not being written";
    for (const QString &secret : {apiKey, mailPass, dbPass})
        EXPECT_FALSE(log.contains(secret)) << secret.toStdString();
}

} // namespace
