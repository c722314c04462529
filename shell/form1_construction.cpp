// The main window's start-up sequence, run by its constructor.
#include "shell/form1.h"

#include "ai/ai_host.h"
#include "ai/disclosure_text.h"
#include "ai/sql_prompt.h"
#include "cdp/cdp_session.h"
#include "cdp/devtools_session.h"
#include "cdp/network_monitor.h"
#include "pagetools/bridge_work.h"
#include "platform/app_folders.h"
#include "platform/atomic_file.h"
#include "platform/form_timer.h"
#include "platform/ini_file.h"
#include "platform/private_files.h"
#include "platform/program_end.h"
#include "platform/program_folder.h"
#include "platform/program_log.h"
#include "platform/run_outcome.h"
#include "platform/ui_thread.h"
#include "platform/unique_fd.h"
#include "platform/window_messages.h"
#include "platform/x11_windows.h"
#include "scripting/bridge_host.h"
#include "scripting/command_file.h"
#include "scripting/command_runner.h"
#include "scripting/main_window_hooks.h"
#include "scripting/step_payloads.h"
#include "scripting/token_store.h"
#include "shell/bounded_memo.h"
#include "shell/edge_browser.h"
#include "shell/message_boxes.h"
#include "shell/monitor_status.h"
#include "shell/run_report.h"
#include "shell/start_judgment.h"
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

#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

TForm1 *Form1 = nullptr;

namespace {

// log/yyyymmdd_data.txt, opened at every start and never written; the descriptor stays open for the
// process (UI thread only).
UniqueFd g_DataLogFd;

void OpenDataLogFile(const QString &path)
{
    QString error;
    UniqueFd fd = OpenPrivateFile(path, O_RDWR, &error);
    if (!fd)
        throw std::runtime_error(error.toStdString());
    g_DataLogFd = std::move(fd);
}

// The temporary files of writes that a killed run left behind (config.ini's beside the program, the
// page outputs' in output/) go at the start; a writer that still works holds its own. So do the folders
// that a killed unpack of a disclosure archive left in output/: only this instance works in the folder.
void RemoveLeftTempFiles()
{
    for (const QString &folder : {g_ExeDir, g_ExeDir + QStringLiteral("output/")})
        for (const QString &name : RemoveStaleTempFiles(folder))
            AppendLog(QStringLiteral("Removed a temporary file left by an earlier run: ") + folder + name);
    const QDir output(g_ExeDir + QStringLiteral("output/"));
    for (const QFileInfo &stage :
         output.entryInfoList({QString(kUnpackStagePrefix) + QLatin1Char('*')}, QDir::Dirs | QDir::Hidden)) {
        if (stage.isSymLink() || stage.ownerId() != ::geteuid())
            continue;
        if (QDir(stage.absoluteFilePath()).removeRecursively())
            AppendLog(QStringLiteral("Removed a temporary folder left by an earlier run: ") + stage.absoluteFilePath());
    }
}

} // namespace

TForm1::TForm1(const QString &exeDir, QWidget *parent) : QMainWindow(parent)
{
    AssertUiThread("TForm1::TForm1");
    Form1 = this;
    BuildComponents();
    memo1Lines_ = std::make_unique<BatchedMemoLines>(Memo1);
    pageTextMemo_ = std::make_unique<PageTextMemo>(Memo2);
    BindHandlers();
    // The browser's own default, until the configuration names the profile folder.
    EdgeBrowser1->SetUserDataFolder(QDir(exeDir).filePath(QStringLiteral("edge_profile")));
    wiring_.Connect(Wiring());
    const bool scriptLoaded = RunConstruction(exeDir);
    // Without its settings, its tokens or its script an unattended run cannot do its job; nobody would end
    // it. Nor can one whose script has no step: it would end with 0 having done nothing. A run that waits
    // for `--post init-cdp` is judged when that comes (WMInitCDP); until then the instance serves as any.
    // A script that was read comes after the settings: those are the run's own then.
    bool cannotRun = !scriptLoaded && (config_.QuitAtEnd == 1 || ReadQuitAtEnd(exeDir + QStringLiteral("config.ini")));
    if (!cannotRun && config_.QuitAtEnd == 1 && config_.AutoStartCDP == 1 && !noSteps_.isEmpty()) {
        startError_ = noSteps_;
        AppendLog(startError_);
        cannotRun = true;
    }
    const bool autoStart = !cannotRun && config_.AutoStartCDP == 1;
    if (autoStart) {
        // The external browser takes the longest to come up: launched now, it does so while the embedded
        // browser is made and the archive opened. The session's start takes it up.
        ApplySessionSettings();
        LaunchBrowserAhead();
    }
    FormCreate();
    if (cannotRun)
        EndFailedStart(startError_);
    // Taken up by the message loop, whether the window is shown at start or waits in the tray.
    else if (autoStart)
        PostToMainWindow(WM_APP_INIT_CDP);
}

WindowWiring TForm1::Wiring()
{
    WindowWiring w;
    w.Receiver = this;
    w.StatusContext = this;
    // The status bar shows a line of a few words: a long one (a page's text in it) would be laid out whole.
    w.StatusSink = [this](const QString &text) { StatusBar1->showMessage(LogExcerpt(text)); };
    w.MemoSink = [this](const QString &line) { memo1Lines_->AppendLine(line); };
    w.Hooks = {
        .StepBusy = &script_.StepBusy,
        .WaitTimerEnabled = [this] { return script_.WaitTimer->enabled(); },
        .DisableWaitTimer = [this] { script_.WaitTimer->setEnabled(false); },
        .StepNumber = [this] { return script_.StepNumber(); },
        .NativeHostPayload = HandleNativeHostPayload,
    };
    w.NetworkGrid = StringDBGrid1Cells;

    BridgeHostLinks &bridge = w.Bridge;
    bridge.Script = &script_;
    bridge.SQLConnection = &SQLConnection;
    bridge.DownloadMaxBytes = &config_.DownloadMaxBytes;
    bridge.SetMemo1Text = [this](const QString &text) { memo1Lines_->SetText(text); };
    bridge.SetClipboardText = [](const QString &text) { QApplication::clipboard()->setText(text); };
    bridge.ForceForegroundMainWindow = [this] { ForceForegroundWindow(static_cast<XWindowId>(winId())); };
    bridge.BtnRecv1Click = [this] { BtnRecv1Click(); };
    bridge.ChatGPT1 = [](const QString &prompt) { ChatGPT1(prompt); };

    w.AiWidgets = {.Memo2 = Memo2, .Memo10 = Memo10, .ProgressBar1 = ProgressBar1, .BtnRecv1 = BtnRecv1};
    AiHostLinks &ai = w.Ai;
    ai.ChatGPTApiKey = &config_.ChatGPTApiKey;
    ai.ChatGPTModel = &config_.ChatGPTModel;
    ai.Services = &config_.AiServices;
    ai.OpenAIHeadersSet = &openAIHeadersSet_;
    ai.StepBusy = &script_.StepBusy;
    ai.IdHTTP2 = &IdHTTP2;
    IdHTTP2.RunOffUiThread = RunBridgeWork;
    ai.SetToken = [this](const QString &name, const QString &value) {
        if (script_.TokenList)
            ::SetToken(*script_.TokenList, name, value);
    };
    ai.GetToken = [this](const QString &name) {
        return script_.TokenList ? ::GetToken(*script_.TokenList, name) : QString();
    };
    ai.FailStep = [this](const QString &why) { return FailCurrentStep(script_, why); };
    ai.ShowMessage = [this](const QString &text) { ShowInformationBox(this, windowTitle(), text); };
    ai.ConfirmYesNo = [this](const QString &text) { return AskYesNoBox(this, windowTitle(), text); };
    return w;
}

bool TForm1::RunConstruction(const QString &exeDir)
{
    bool scriptLoaded = false;
    try {
        DevTools().Reset();
        ResetRunOutcome();
        ResetProgramEnd();
        browserHost_->SnapshotPending = false;
        script_.RunnerTimer->setEnabled(false);
        script_.CommandIndex = -1;
        script_.StepBusy.Clear();

        SetAppFolders(exeDir);
        // One level, private; a failure shows at the file open below.
        ::mkdir(QFile::encodeName(g_LogDir).constData(), 0700);
        g_SaveLog = 1;
        const QString day = QDate::currentDate().toString(QStringLiteral("yyyyMMdd"));
        const QString logPath = g_LogDir + day + QStringLiteral(".txt");
        if (QString error; !OpenLogFile(logPath, &error))
            throw std::runtime_error(error.toStdString());
        for (const QString &line : StartWarnings(g_ExeDir, logPath))
            AppendLog(line);

        iniFile_ = std::make_unique<TIniFile>(g_ExeDir + QStringLiteral("config.ini"));
        QString error;
        const bool configured = LoadAppConfig(*iniFile_, g_ExeDir, config_, &error);
        // Another account that can change the profiles, or a folder on their way, could plant (or swap in)
        // what both browsers then run.
        if (const QString open = UnsafePath(config_.ProfileDir); !open.isEmpty())
            throw std::runtime_error("Refused profile folder: " + open.toStdString());
        EdgeBrowser1->SetUserDataFolder(config_.ProfileDir);
        if (!configured)
            throw std::runtime_error(error.toStdString());
        SetUpMonitor();
        ApplyWindowPosition();

        SetUpTray();
        RemoveLeftTempFiles();
        const bool tokensRead = LoadTokenList();
        const QString cmdPath = g_ExeDir + QStringLiteral("cmd.txt");
        // Interactively a program without a script, or with an empty one, is a browser window; an unattended
        // run has nothing to do.
        if (!QFileInfo::exists(cmdPath)) {
            scriptLoaded = true;
            noSteps_ = NoStepsLine(cmdPath, true);
        } else {
            scriptLoaded = LoadCmdFile(script_, cmdPath, &startError_);
            if (scriptLoaded && script_.Commands.empty())
                noSteps_ = NoStepsLine(cmdPath, false);
        }
        scriptLoaded = scriptLoaded && tokensRead;
        SetBridgeOrigins(iniFile_->ReadString(QStringLiteral("Bridge"), QStringLiteral("AllowedOrigins"), QString()),
                         script_.Commands, *script_.TokenList);
        OpenDataLogFile(g_LogDir + day + QStringLiteral("_data.txt"));
        ConnectDatabase();
        BindLocalHttpServer(QStringLiteral("127.0.0.1"), 8080);
        IdHTTPServer1->setProperty("Bindings", QStringLiteral("127.0.0.1:8080"));
    } catch (const std::exception &e) {
        startError_ = QStringLiteral("TForm1 - Error ") + QString::fromUtf8(e.what());
        ReportStartupError(startError_);
    }
    return scriptLoaded;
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
    resize(config_.Width, config_.Height);
    if (config_.Placement == WindowPlacement::Designed) {
        move(config_.Left, config_.Top);
        return;
    }
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        move(area.x() + (area.width() - config_.Width) / 2, area.y() + (area.height() - config_.Height) / 2);
    }
}

void TForm1::SetUpTray()
{
    trayIcon_ = new QSystemTrayIcon(this);
    trayIcon_->setObjectName(QStringLiteral("TrayIcon"));
    trayIcon_->setVisible(false);
    trayIcon_->setToolTip(QStringLiteral("Brindlework - 実行中（ダブルクリックで表示）"));
    connect(trayIcon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::DoubleClick)
            TrayIconDblClick();
    });
    try {
        const QIcon picture = QApplication::windowIcon();
        trayIcon_->setIcon(picture);
    } catch (...) {
        // Without a picture the icon still works; the start-up goes on.
    }
    trayMenu_ = new QMenu(this);
    trayMenu_->setObjectName(QStringLiteral("TrayMenu"));
    menuShow_ = new QAction(QStringLiteral("表示"), this);
    menuShow_->setObjectName(QStringLiteral("MenuShow"));
    menuExit_ = new QAction(QStringLiteral("終了"), this);
    menuExit_->setObjectName(QStringLiteral("MenuExit"));
    connect(menuShow_, &QAction::triggered, this, [this] { MenuShowClick(); });
    connect(menuExit_, &QAction::triggered, this, [this] { MenuExitClick(); });
    trayMenu_->addAction(menuShow_);
    auto *separator = new QAction(this);
    trayMenu_->addAction(separator);
    separator->setText(QStringLiteral("-"));
    separator->setSeparator(true);
    trayMenu_->addAction(menuExit_);
    trayIcon_->setContextMenu(trayMenu_);
    trayIcon_->setVisible(true);
}

bool TForm1::LoadTokenList()
{
    script_.TokenList = std::make_unique<QStringList>();
    const QString path = g_ExeDir + QStringLiteral("token.txt");
    if (!QFileInfo::exists(path))
        return true;
    try {
        *script_.TokenList = ReadTokenFile(path);
        return true;
    } catch (const std::exception &e) {
        // Interactively the server, the script and the rest still start without them; an unattended run
        // would fill every tag with nothing and end as if all went well: it cannot start (the caller).
        script_.TokenList->clear();
        const QString line = QStringLiteral("LoadTokenList - Error ") + QString::fromUtf8(e.what());
        if (startError_.isEmpty())
            startError_ = line;
        ReportStartupError(line);
        return false;
    }
}

void TForm1::ConnectDatabase()
{
    if (config_.DBHostName.isEmpty())
        return;
    SQLConnection.SetParam(QStringLiteral("HostName"), config_.DBHostName);
    SQLConnection.SetParam(QStringLiteral("Database"), config_.DBDatabase);
    SQLConnection.SetParam(QStringLiteral("User_Name"), config_.DBUserName);
    SQLConnection.SetParam(QStringLiteral("Password"), config_.DBPassword);
    QString error;
    if (!SQLConnection.Open(&error))
        throw std::runtime_error(error.toStdString());
}
