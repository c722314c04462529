#pragma once

#include "ai/edinet.h"
#include "pagetools/page_tools.h"

#include <QString>

class TIniFile;

// The settings that the main window's construction reads from config.ini, the [HTML] range reader,
// the window-position writer and the StartHidden flag of the program entry. UI thread only.

// The six keys of the [HTML] section, as LoadHtmlRangeSettings finds them; empty when absent.
struct HtmlRangeSettings {
    QString RangeStart;
    QString RangeEnd;
    QString RowStart;
    QString RowEnd;
    QString ColStart;
    QString ColEnd;
};

// How the main window is placed at start.
enum class WindowPlacement {
    Unset,        // the pass stopped before [Position]
    Designed,     // [Position] lists both Top and Left: Top and Left are applied
    ScreenCenter, // otherwise: centred on the screen
};

// The values of config.ini that go into the main window's members. Every field starts as zero or empty,
// which is what a field keeps when the pass stops before reaching its key.
struct AppConfig {
    QString ProfileDir;         // [Browser] ProfileDir, else <exe folder>/edge_profile (created)
    QString HomePage;           // [Browser] HomePage
    QString ChatGPTApiKey;      // [ChatGPT] apiKey, protected; empty when it does not decrypt
    QString ChatGPTModel;       // [ChatGPT] model
    int DebugPort = 0;          // [Browser] Port, default 9222
    int StepTimeout = 0;        // [Browser] Timeout (ms), default 0
    int ShowBrowserWindow = 0;  // [Browser] ShowBrowserWindow, default 1
    int ShowDevToolsOption = 0; // [Browser] ShowDevTools, default 0
    int DefaultSleep = 0;       // [Browser] DefaultSleep (ms), default 0
    int QuitAtEnd = 0;          // [Browser] Quit, default 0
    QString ChromePath;         // [Browser] ChromePath, default /usr/bin/chromium
    int AutoStartCDP = 0;       // [Browser] AutoStartCDP, default 0
    int ReplyTimeout = 0;       // [Browser] ReplyTimeout (ms), default 30000; 0 or less: the default
    QString UserAgent;          // [Browser] UserAgent (written back empty when missing)
    QString LoadEndJS;          // [Browser] LoadEndJS
    QString DBHostName;         // [database] HostName
    QString DBDatabase;         // [database] Database
    QString DBUserName;         // [database] UserName
    QString DBPassword;         // [database] Password, protected or plain
    QString MailAutoCheck;      // [Mail] AutoCheck, default "0"
    QString MailHost;           // [Mail] POPHost
    QString MailPort;           // [Mail] Port (text)
    QString MailUser;           // [Mail] User
    QString MailPass;           // [Mail] Pass, protected; empty when it does not decrypt
    int Width = 0;              // [Position] Width, default 1000
    int Height = 0;             // [Position] Height, default 800
    WindowPlacement Placement = WindowPlacement::Unset;
    int Top = 0;  // [Position] Top, read only for Designed
    int Left = 0; // [Position] Left, read only for Designed
    // [Browser] MaxDownloadMB, in bytes: the largest file DownloadFile writes (default 1024 MB; a value
    // below 1 keeps the default).
    qint64 DownloadMaxBytes = kDefaultDownloadMaxBytes;
    // [EDINET] BaseUrl, DownloadBaseUrl and the MB limits, [ChatGPT] BaseUrl: where the report window
    // and the AI commands reach the services (the real services by default).
    AiServiceSettings AiServices;
};

// The configuration pass of the main window's construction: reads the keys that steer the program, in
// their order, into `config`, sets g_SaveLog from [Browser] SaveLog, creates the profile folder, writes an
// empty [Browser] UserAgent when the section lacks that key, and reads [HTML] from the same file (its
// values steer nothing; only a file that cannot be read there stops the pass).
// `exeDir` is the executable's folder with a trailing "/".
// False when the UserAgent write or the [HTML] read fails: `error` holds the message, and every key after
// that point (and everything the construction does afterwards) is left as it was.
// Every line of the file that nobody reads (UnreadSettingLines), then every key read as a number whose
// value is none, with the default taken instead (IniReadPass::NotWholeNumbers), is named, logged and on
// standard error; no secret and no other value reaches the log.
bool LoadAppConfig(TIniFile &ini, const QString &exeDir, AppConfig &config, QString *error);

// Writes [Position] Top, Left, Width and Height, in this order, as decimal texts. With no ini object
// (construction failed before it existed) nothing is saved and the result is true. False with `error`
// set when a write is refused; later writes are then skipped.
bool SaveWindowPosition(TIniFile *ini, int top, int left, int width, int height, QString *error);

// Empties `settings`, then fills it from the [HTML] sections of `path`, read as UTF-8.
// True when the file exists and was read. False with `error` empty when it does not exist, or with
// `error` set when it exists but cannot be read.
bool LoadHtmlRangeSettings(const QString &path, HtmlRangeSettings &settings, QString *error = nullptr);

// [Browser] ReplyTimeout of `ini` (ms): how long the program waits for an answer from a peer that
// still runs where nothing else sets a limit; the default (30000) for a missing, empty, zero or negative
// value.
inline constexpr int kDefaultReplyTimeoutMs = 30000;
int ReadReplyTimeout(const TIniFile &ini);

// [Browser] Quit of `iniPath` is 1: the run is unattended and ends by itself. Read apart from the main
// pass for a start that failed before that pass.
bool ReadQuitAtEnd(const QString &iniPath);

// [Mail] StartHidden of `iniPath` read as UTF-8: true for any number other than 0 ("1", "0x10", "$1"),
// false for 0, for a word such as "true", and for a missing key or file. When the file exists but cannot
// be read, false with `error` set.
bool ReadStartHidden(const QString &iniPath, QString *error = nullptr);
