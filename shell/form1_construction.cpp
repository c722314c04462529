// The main window's start-up sequence, run by its constructor.
#include "shell/form1.h"

#include "platform/app_folders.h"
#include "platform/form_timer.h"
#include "platform/ini_file.h"
#include "platform/program_log.h"
#include "platform/x11_windows.h"
#include "cdp/cdp_session.h"
#include "cdp/devtools_session.h"
#include "cdp/main_window_hooks.h"
#include "cdp/window_messages.h"
#include "ai/main_window_commands.h"
#include "scripting/bridge_host.h"
#include "scripting/command_file.h"
#include "scripting/token_store.h"
#include "shell/edge_browser.h"
#include "shell/monitor_status.h"
#include "shell/startup_rules.h"
#include "webserver/local_server.h"

#include <QApplication>
#include <QClipboard>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QScreen>
#include <QStatusBar>
#include <QSystemTrayIcon>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

TForm1 *Form1 = nullptr;

namespace {

// log/yyyymmdd_data.txt, opened at every start and never written; the descriptor stays open for the
// process (UI thread only).
int g_DataLogFd = -1;

std::runtime_error CannotCreate(const QString &path, int error)
{
    return std::runtime_error("Cannot create file \"" + path.toStdString() + "\". " + std::strerror(error));
}

void OpenDataLogFile(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        throw CannotCreate(path, errno);
    if (g_DataLogFd >= 0)
        ::close(g_DataLogFd);
    g_DataLogFd = fd;
}

} // namespace

TForm1::TForm1(const QString &exeDir, QWidget *parent) : QMainWindow(parent)
{
    Form1 = this;
    BuildComponents();
    BindHandlers();
    WireAiHost();
    // The browser's own default, until the configuration names the profile folder.
    EdgeBrowser1->SetUserDataFolder(QDir(exeDir).filePath(QStringLiteral("edge_profile")));
    SetMainWindowReceiver(this);
    SetLogStatusSink(this, [this](const QString &text) { StatusBar1->showMessage(text); });
    SetCDPMemoSink([this](const QString &line) { Memo1->appendPlainText(line); });
    SetMainWindowHooks({
        .SetMainFrameId = [this](const QString &id) { MainFrameId = id; },
        .ClearStepBusy = [this] { StepBusy = false; },
        .WaitTimerEnabled = [this] { return WaitTimer->enabled(); },
        .DisableWaitTimer = [this] { WaitTimer->setEnabled(false); },
        .BridgeOriginAllowed = IsBridgeOriginAllowed,
    });
    WireBridgeHost();
    RunConstruction(exeDir);
    FormCreate();
    // Taken up by the message loop, whether the window is shown at start or waits in the tray.
    if (AutoStartCDP == 1)
        PostToMainWindow(WM_APP_INIT_CDP);
}

void TForm1::WireBridgeHost()
{
    TBridgeHost &host = BridgeHost();
    host = TBridgeHost();
    host.Script = this;
    host.SQLConnection = &SQLConnection;
    host.SetMemo1Text = [this](const QString &text) { Memo1->setPlainText(text); };
    host.SetClipboardText = [](const QString &text) { QApplication::clipboard()->setText(text); };
    host.ForceForegroundMainWindow = [this] { ForceForegroundWindow(static_cast<XWindowId>(winId())); };
    host.BtnRecv1Click = [this] { BtnRecv1Click(); };
    host.ChatGPT1 = [](const QString &prompt) { ChatGPT1(prompt); };
}

void TForm1::RunConstruction(const QString &exeDir)
{
    try {
        DevTools().Reset();
        MainFrameId.clear();
        BrowserHost->SnapshotPending = false;
        RunnerTimer->setEnabled(false);
        CommandIndex = -1;
        StepBusy = false;

        SetAppFolders(exeDir);
        QDir().mkdir(g_LogDir); // one level; a failure shows at the file open below
        g_SaveLog = 1;
        const QString day = QDate::currentDate().toString(QStringLiteral("yyyyMMdd"));
        const QString logPath = g_LogDir + day + QStringLiteral(".txt");
        if (!OpenLogFile(logPath))
            throw CannotCreate(logPath, errno);

        IniFile = std::make_unique<TIniFile>(g_ExeDir + QStringLiteral("config.ini"));
        QString error;
        const bool configured = LoadAppConfig(*IniFile, g_ExeDir, *this, &error);
        EdgeBrowser1->SetUserDataFolder(ProfileDir);
        if (!configured)
            throw std::runtime_error(error.toStdString());
        SetUpMonitor();
        ApplyWindowPosition();

        SetUpTray();
        LoadTokenList();
        const QString cmdPath = g_ExeDir + QStringLiteral("cmd.txt");
        if (QFileInfo::exists(cmdPath))
            LoadCmdFile(*this, cmdPath);
        SetBridgeOrigins(IniFile->ReadString(QStringLiteral("Bridge"), QStringLiteral("AllowedOrigins"), QString()),
                         Commands, *TokenList);
        OpenDataLogFile(g_LogDir + day + QStringLiteral("_data.txt"));
        ConnectDatabase();
        BindLocalHttpServer(QStringLiteral("127.0.0.1"), 8080);
        IdHTTPServer1->setProperty("Bindings", QStringLiteral("127.0.0.1:8080"));
    } catch (const std::exception &e) {
        AppendLog(QStringLiteral("TForm1 - Error ") + QString::fromUtf8(e.what()));
    }
}

void TForm1::SetUpMonitor()
{
    g_MonitorActive = false;
    g_MonitorLastResult = QStringLiteral("未実行");
    g_MonitorLastRun = QDateTime();
    g_MonitorNextRun = QDateTime();
    Timer2->setInterval(180000);
    Timer2->setEnabled(false);
    UpdateMonitorStatus();
}

void TForm1::ApplyWindowPosition()
{
    resize(Width, Height);
    if (Placement == TWindowPlacement::Designed) {
        move(Left, Top);
        return;
    }
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        move(area.x() + (area.width() - Width) / 2, area.y() + (area.height() - Height) / 2);
    }
}

void TForm1::SetUpTray()
{
    TrayIcon = new QSystemTrayIcon(this);
    TrayIcon->setObjectName(QStringLiteral("TrayIcon"));
    TrayIcon->setVisible(false);
    TrayIcon->setToolTip(QStringLiteral("Brindlework - 実行中（ダブルクリックで表示）"));
    connect(TrayIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::DoubleClick)
            TrayIconDblClick();
    });
    try {
        const QIcon picture = QApplication::windowIcon();
        TrayIcon->setIcon(picture);
    } catch (...) {
        // Without a picture the icon still works; the start-up goes on.
    }
    TrayMenu = new QMenu(this);
    TrayMenu->setObjectName(QStringLiteral("TrayMenu"));
    MenuShow = new QAction(QStringLiteral("表示"), this);
    MenuShow->setObjectName(QStringLiteral("MenuShow"));
    MenuExit = new QAction(QStringLiteral("終了"), this);
    MenuExit->setObjectName(QStringLiteral("MenuExit"));
    connect(MenuShow, &QAction::triggered, this, [this] { MenuShowClick(); });
    connect(MenuExit, &QAction::triggered, this, [this] { MenuExitClick(); });
    TrayMenu->addAction(MenuShow);
    auto *separator = new QAction(this);
    TrayMenu->addAction(separator);
    separator->setText(QStringLiteral("-"));
    separator->setSeparator(true);
    TrayMenu->addAction(MenuExit);
    TrayIcon->setContextMenu(TrayMenu);
    TrayIcon->setVisible(true);
}

void TForm1::LoadTokenList()
{
    TokenList = std::make_unique<QStringList>();
    SpareList = std::make_unique<QStringList>();
    const QString path = g_ExeDir + QStringLiteral("token.txt");
    if (!QFileInfo::exists(path))
        return;
    try {
        *TokenList = ReadTokenFile(path);
    } catch (const std::exception &e) {
        // Tokens are an extra: without them the server, the script and the rest still start.
        TokenList->clear();
        AppendLog(QStringLiteral("LoadTokenList - Error ") + QString::fromUtf8(e.what()));
    }
}

void TForm1::ConnectDatabase()
{
    if (DBHostName.isEmpty())
        return;
    SQLConnection.SetParam(QStringLiteral("HostName"), DBHostName);
    SQLConnection.SetParam(QStringLiteral("Database"), DBDatabase);
    SQLConnection.SetParam(QStringLiteral("User_Name"), DBUserName);
    SQLConnection.SetParam(QStringLiteral("Password"), DBPassword);
    QString error;
    if (!SQLConnection.Open(&error))
        throw std::runtime_error(error.toStdString());
}
