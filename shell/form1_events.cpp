// The main window's life-cycle handlers and its message dispatch.
#include "shell/form1.h"

#include "ai/webapp_files.h"
#include "ai/widgets/webapp_command.h"
#include "archive/data_archive.h"
#include "browser/browser_host.h"
#include "cdp/cdp_reader_thread.h"
#include "cdp/cdp_session.h"
#include "cdp/chrome_process.h"
#include "cdp/devtools_abort.h"
#include "cdp/devtools_names.h"
#include "cdp/devtools_session.h"
#include "cdp/network_grid.h"
#include "pagetools/page_tools.h"
#include "platform/app_folders.h"
#include "platform/form_timer.h"
#include "platform/ini_file.h"
#include "platform/modal_boxes.h"
#include "platform/program_end.h"
#include "platform/program_log.h"
#include "platform/pumped_wait.h"
#include "platform/run_outcome.h"
#include "platform/ui_thread.h"
#include "platform/window_messages.h"
#include "scripting/bridge_host.h"
#include "scripting/command_runner.h"
#include "scripting/main_window_hooks.h"
#include "scripting/window_procedure.h"
#include "shell/bounded_memo.h"
#include "shell/edge_browser.h"
#include "shell/message_boxes.h"
#include "shell/run_report.h"
#include "shell/start_judgment.h"
#include "shell/startup_rules.h"
#include "webserver/local_server.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QSystemTrayIcon>

TForm1::~TForm1()
{
    // However the window goes (a close that stopped half-way, a failed start, the end of the program), the
    // reader must not outlive it, nor the browser the program.
    DevTools().Reset();
    wiring_.Reset();
    FormDestroy();
    if (Form1 == this)
        Form1 = nullptr;
}

void TForm1::WindowScript::ShowPageText(const QString &text) { form_.pageTextMemo_->SetText(text); }

void TForm1::Log(QString text) { AppendLog(text); }

void TForm1::LogText(const QString &text) { AppendLog(text); }

void TForm1::SaveChatGPTLog(QString prefix, QString text) { SaveChatGPTLogFile(g_LogChatGPTDir, prefix, text); }

void TForm1::FormCreate()
{
    AssertUiThread("TForm1::FormCreate");
    archiveLock_ = std::make_unique<std::mutex>();
    try {
        connect(EdgeBrowser1, &TEdgeBrowser::createWebViewCompleted, this, [this](bool succeeded) {
            browserHost_->SetAppToken(appToken_);
            browserHost_->SetUserAgent(config_.UserAgent);
            browserHost_->SetArchiveLock(archiveLock_.get());
            const QString missing = browserHost_->EdgeBrowser1CreateWebViewCompleted(
                succeeded, QCoreApplication::applicationFilePath(), g_ExeDir + QStringLiteral("config.ini"));
            // The log may be off or out of sight: whoever started the program hears it too.
            if (!missing.isEmpty())
                EchoStartupError(missing);
            // The archive's opening has been tried: from now on the local server answers (a
            // failed opening leaves the archive null and every admitted request gets 500). Only a
            // server of our own there gets the token: the port may be another account's.
            browserHost_->SetLocalServerListening(
                ActivateLocalHttpServer({appToken_.toStdString(), archiveLock_.get(), g_DataArchive}));
        });
        EdgeBrowser1->CreateWebView();
    } catch (...) {
        // Shown without blocking: the start-up goes on at once, as it would after the box's OK.
        const QString text = QStringLiteral("Microsoft Edge WebView2 Runtime の初期化に失敗しました。");
        if (BoxesAnswerThemselves()) {
            LogBoxNotShown(text, QStringLiteral("OK"));
        } else {
            auto *box = new QMessageBox(QMessageBox::Warning, windowTitle(), text, QMessageBox::Ok, this);
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->show();
        }
    }
    appToken_ = GenerateAccessToken();
    appToken2_ = GenerateAccessToken();
    ResetNetworkGrid(StringDBGrid1Cells);
    InitNetworkGrid(*StringDBGrid1Cells);
    EditHost->setText(config_.MailHost);
    EditPort->setText(MailPortText(config_.MailPort));
    EditUser->setText(config_.MailUser);
    EditPass->setText(config_.MailPass);
    IdPOP31->setProperty("IOHandler", QStringLiteral("IdSSLIOHandlerSocketOpenSSL1"));
    IdPOP31->setProperty("UseTLS", QStringLiteral("utUseImplicitTLS"));
    IdPOP31->setProperty("ReadTimeout", 15000);
    IdPOP31->setProperty("ConnectTimeout", 15000);
    LogText(QStringLiteral("起動完了"));
}

void TForm1::FormShow()
{
    AssertUiThread("TForm1::FormShow");
    if (IsBlankHomePage(config_.HomePage)) {
        EdgeBrowser1->Navigate(QStringLiteral("about:blank"));
    } else {
        Edit3->setText(config_.HomePage);
        EdgeBrowser1->Navigate(config_.HomePage);
    }
}

bool TForm1::FormClose()
{
    AssertUiThread("TForm1::FormClose");
    NoteProgramEndBegun();
    try {
        // Captures a page asked for are written before the session ends, within the close's bound: a stop
        // request that came while they were on their way left the connection open for them.
        FinishPendingCaptures(QStringLiteral("FormClose"));
        script_.TokenList.reset();
        QString error;
        // A window nobody could see (offscreen, or never shown) has no place worth keeping: its place
        // would put the next window off the screen.
        if (!shownOnScreen_)
            AppendLog(QStringLiteral("FormClose: the window was never on a screen; its position is not saved"));
        else if (!::SaveWindowPosition(iniFile_.get(), y(), x(), width(), height(), &error))
            throw std::runtime_error(error.toStdString());
        iniFile_.reset();
        // Browser.close goes out while the WebSocket is still open; then the reader thread ends (bounded)
        // before the connection closes, and both are gone before the window is, as is the browser.
        CloseChromeBrowser(g_CDPConn, StrGSession1);
        DevTools().Reset();
        try {
            // Once it stops, the address is free for anyone: the embedded browser stops trusting it first.
            if (browserHost_)
                browserHost_->SetLocalServerListening(false);
            if (LocalHttpServerActive())
                DeactivateLocalHttpServer();
        } catch (...) {}
        try {
            if (trayIcon_)
                trayIcon_->setVisible(false);
        } catch (...) {}
        CloseLogFile();
        wiring_.Reset();
        QCoreApplication::exit(ExitStatus());
        return true;
    } catch (const std::exception &e) {
        // As the platform did: a failing step ends the application at once, skipping the rest; but not the
        // session, whose reader would post to a window that is about to go, and whose browser would stay.
        // The status still tells how the run went: a window position that could not be saved (a read-only
        // config.ini) does not undo a finished job.
        AppendLog(QStringLiteral("FormClose - Error ") + QString::fromUtf8(e.what()));
        DevTools().Reset();
        wiring_.Reset();
        QCoreApplication::exit(ExitStatus());
        return false;
    }
}

int TForm1::ExitStatus() const { return RunExitStatus(startFailed_, script_.RunIncomplete, OutputNotWritten()); }

QString TForm1::ExitReason() const
{
    switch (ExitStatus()) {
    case kExitStartFailed:
        return startError_;
    case kExitRunIncomplete:
        return script_.FirstFailure;
    case kExitOutputNotWritten:
        return FirstOutputNotWritten();
    default:
        return QString();
    }
}

void TForm1::EndFailedStart(const QString &why)
{
    AssertUiThread("TForm1::EndFailedStart");
    startFailed_ = true;
    if (startError_.isEmpty())
        startError_ = why;
    AppendLog(QStringLiteral("The run could not start and ends (status ") + QString::number(kExitStartFailed) + u')');
    PostToMainWindow(WM_APP_CLOSE);
}

void TForm1::FormDestroy()
{
    AssertUiThread("TForm1::FormDestroy");
    archiveLock_.reset();
}

bool TForm1::event(QEvent *event)
{
    const int type = static_cast<int>(event->type());
    if (type == WM_CDPMSG || type == WM_APP_STEP_DONE || type == WM_APP_INIT_CDP || type == WM_APP_ADVANCE) {
        WndProc(*static_cast<WindowMessage *>(event));
        return true;
    }
    if (type == WM_APP_SHOW) {
        // A second start on a desktop: the user looks for this window.
        ShowMainWindow();
        return true;
    }
    if (type == WM_APP_CLOSE) {
        // The end of the browser session asks the window to close; the close handler defers it while a
        // pumped wait is still running.
        close();
        return true;
    }
    return QMainWindow::event(event);
}

void TForm1::WndProc(WindowMessage &message)
{
    AssertUiThread("TForm1::WndProc");
    if (message.message() == WM_APP_STEP_DONE) {
        OnStepDoneMessage(script_, message.wParam());
        return;
    }
    if (message.message() == WM_CDPMSG) {
        OnCDPMessage(script_, message.wParam(), message.takeText());
        return;
    }
    Dispatch(message);
}

void TForm1::Dispatch(WindowMessage &message)
{
    if (message.message() == WM_APP_INIT_CDP)
        WMInitCDP();
    else if (message.message() == WM_APP_ADVANCE)
        WMAppAdvance(message.wParam(), message.lParam());
}

void TForm1::WMInitCDP()
{
    AssertUiThread("TForm1::WMInitCDP");
    // An unattended run that waited for this message has nothing to do without a step: it ends before
    // any browser starts.
    if (config_.QuitAtEnd == 1 && !noSteps_.isEmpty()) {
        if (!startFailed_) {
            AppendLog(noSteps_);
            EndFailedStart(noSteps_);
        }
        return;
    }
    ApplySessionSettings();
    const bool wasReady = DevTools().Ui.Session.CDPReady;
    if (InitCDPOnce()) {
        // The start waited for the browser without handling events, so a window shown at start is still to
        // be painted, and its expose comes before the messages posted meanwhile. The window's own messages
        // (the browser's, then the advance to the first step) are taken now, in their order: the first
        // step's command goes to the browser first, and the paint happens in the step's first wait, while
        // the browser works.
        if (!wasReady)
            QCoreApplication::sendPostedEvents(this);
        return;
    }
    // The session logged why; whoever started the program hears it too: an unattended run in the line
    // it ends with (it has nobody to send another init-cdp), an interactive one at once.
    if (config_.QuitAtEnd != 1)
        EchoStartupError(DevTools().Ui.Session.StartError);
    else if (!DevToolsAborted())
        EndFailedStart(DevTools().Ui.Session.StartError);
}

void TForm1::ApplySessionSettings()
{
    // The session reads the settings it needs from its own state; they are the window's configuration.
    DevTools().Ui.Session.ChromePath = config_.ChromePath;
    DevTools().Ui.Session.ProfileDir = config_.ProfileDir;
    DevTools().Ui.Session.DebugPort = config_.DebugPort;
    DevTools().Ui.Session.ShowBrowserWindow = config_.ShowBrowserWindow;
    // A browser asked to show its window where there is no display closes at once; there (cron, a service)
    // nobody would see that window either, so it runs headless.
    if (config_.ShowBrowserWindow != 0 && !DisplayForTheBrowser()) {
        DevTools().Ui.Session.ShowBrowserWindow = 0;
        if (!saidHeadless_)
            AppendLog(QStringLiteral("No display for the browser's window ([Browser] ShowBrowserWindow=") +
                      QString::number(config_.ShowBrowserWindow) +
                      QStringLiteral("): the browser runs headless, as the program runs without a window"));
        saidHeadless_ = true;
    }
    DevTools().Ui.Session.DismissDialogs = config_.QuitAtEnd == 1;
    DevTools().Ui.Session.PageDownloadMaxBytes = config_.DownloadMaxBytes;
    SetCDPReplyLimit(std::chrono::milliseconds(config_.ReplyTimeout));
}

void TForm1::WMAppAdvance(std::uintptr_t wParam, std::intptr_t lParam)
{
    AssertUiThread("TForm1::WMAppAdvance");
    OnAdvanceMessage(script_, wParam == kRunnerAdvance, lParam);
}

void TForm1::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    const QString platform = QGuiApplication::platformName();
    if (platform != QLatin1String("offscreen") && platform != QLatin1String("minimal"))
        shownOnScreen_ = true;
    if (!event->spontaneous())
        FormShow();
}

void TForm1::closeEvent(QCloseEvent *event)
{
    if (closed_) {
        event->accept();
        return;
    }
    if (InsidePumpedWait()) {
        // Closing now would tear the window down under a handler that is still waiting; close once it returns.
        event->ignore();
        QPointer<TForm1> self(this);
        RunWhenNoPumpedWait([self] {
            if (self)
                self->close();
        });
        return;
    }
    closed_ = true;
    FormClose();
    event->accept();
}

// --- handlers bound in the form; their work belongs to other modules ---

void TForm1::Button1Click()
{
    AssertUiThread("TForm1::Button1Click");
    browserHost_->NavigateToTypedAddress();
}

void TForm1::Edit1KeyDown(int &key)
{
    AssertUiThread("TForm1::Edit1KeyDown");
    browserHost_->NavigateOnEnterKey(key);
}

void TForm1::Edit3Enter()
{
    AssertUiThread("TForm1::Edit3Enter");
    browserHost_->SelectOpenedFileAddress();
}

void TForm1::Button5Click()
{
    AssertUiThread("TForm1::Button5Click");
    browserHost_->PrintPage();
}

void TForm1::Button6Click()
{
    AssertUiThread("TForm1::Button6Click");
    browserHost_->OpenLocalFile();
}

void TForm1::Button7Click()
{
    AssertUiThread("TForm1::Button7Click");
    browserHost_->AskPageToSaveItself();
}

void TForm1::Timer1Timer()
{
    AssertUiThread("TForm1::Timer1Timer");
    Timer1->setEnabled(false);
}

void TForm1::RunnerTimerTimer()
{
    AssertUiThread("TForm1::RunnerTimerTimer");
    ::RunnerTimerTimer(script_);
}

void TForm1::WaitTimerTimer()
{
    AssertUiThread("TForm1::WaitTimerTimer");
    ::WaitTimerTimer(script_);
}

WebAppControls TForm1::WebAppCommandControls()
{
    WebAppControls c;
    c.owner = this;
    c.ComboBox1 = ComboBox1;
    c.Edit2 = Edit2;
    c.RadioButton1 = RadioButton1;
    c.RadioButton2 = RadioButton2;
    c.Button2 = Button2;
    c.ProgressBar1 = ProgressBar1;
    c.Memo10 = Memo10;
    c.Label5 = Label5;
    c.FDConnection1 = &FDConnection1;
    c.ChatGPTApiKey = config_.ChatGPTApiKey;
    c.ChatGPTModel = config_.ChatGPTModel;
    c.Services = config_.AiServices;
    c.showMessage = [this](const QString &text) {
        ShowInformationBox(this, QApplication::applicationDisplayName(), text);
    };
    c.confirm = [this](const QString &text) { return AskYesNoBox(this, QApplication::applicationDisplayName(), text); };
    c.showError = [this](const QString &text) { ShowCriticalBox(this, QApplication::applicationDisplayName(), text); };
    c.pickFile = [this]() {
        QFileDialog *dialog = FileDialog(dlgPdf, "dlgPdf");
        dialog->setFileMode(QFileDialog::ExistingFile);
        if (RunModalBox(*dialog, QStringLiteral("image dialog (dlgPdf)"), QDialog::Rejected, QStringLiteral("Cancel"),
                        QDialog::Rejected) != QDialog::Accepted ||
            dialog->selectedFiles().isEmpty())
            return QString();
        return dialog->selectedFiles().constFirst();
    };
    return c;
}

void TForm1::Button2Click()
{
    AssertUiThread("TForm1::Button2Click");
    GenerateWebApp(WebAppCommandControls());
}

void TForm1::Button3Click()
{
    AssertUiThread("TForm1::Button3Click");
    PickWebAppImage(WebAppCommandControls());
}

void TForm1::Edit2KeyPress(QChar &key)
{
    AssertUiThread("TForm1::Edit2KeyPress");
    key = FilterTableNameKey(key);
}
