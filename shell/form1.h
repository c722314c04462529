#pragma once

#include "ai/ai_host.h"
#include "ai/widgets/webapp_command.h"
#include "browser/browser_host.h"
#include "platform/app_paths.h"
#include "platform/sql_connection.h"
#include "platform/sqlite_connection.h"
#include "scripting/script_host.h"
#include "shell/app_config.h"
#include "shell/main_window_wiring.h"

#include <QMainWindow>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class FormTimer;
class QAction;
class QCheckBox;
class QComboBox;
class QFileDialog;
class QFrame;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QStatusBar;
class QSystemTrayIcon;
class QTableView;
class QTableWidget;
class BatchedMemoLines;
class PageTextMemo;
class TEdgeBrowser;
class TIniFile;
class TStringGrid;
class WindowMessage;

// The main window and the program's central object: its components are the user interface; it holds the
// configuration (Config(), filled by the construction) and the command runner's state (Script(), through
// which the scripting module reaches it), and lends the modules what they need of it through its wiring.
// Construction runs the whole start-up sequence. UI thread only.
class TForm1 : public QMainWindow
{
    Q_OBJECT
public:
    // `exeDir` is the folder the program treats as its own (config.ini, log/, token.txt, ...).
    explicit TForm1(const QString &exeDir = AppDir(), QWidget *parent = nullptr);
    ~TForm1() override;

    // --- components, named as in the form ---
    QStatusBar *StatusBar1 = nullptr;
    QObject *PageProducer1 = nullptr; // tag expansion is the scripting module's
    SqlConnection SQLConnection;
    QObject *PageProducer1SQL1 = nullptr;
    OpenAiHttpClient IdHTTP2; // lent to the AI module (AiHost().IdHTTP2)
    QObject *IdSSLIOHandlerSocketOpenSSL1 = nullptr;
    QObject *IdHTTPServer1 = nullptr; // property "Bindings": "ip:port"; the server is the web server module's
    QFrame *Panel1 = nullptr;
    QLineEdit *Edit1 = nullptr;
    QPlainTextEdit *Memo1 = nullptr;
    QPushButton *Button1 = nullptr;
    FormTimer *Timer1 = nullptr;
    QObject *IdPOP31 = nullptr; // POP3 settings only, as properties; it never connects
    QObject *IdSSLIOHandlerSocketOpenSSL2 = nullptr;
    QObject *IdMessage1 = nullptr;
    QPushButton *BtnRecv2 = nullptr;
    QLineEdit *EditHost = nullptr;
    QLineEdit *EditPort = nullptr;
    QLineEdit *EditUser = nullptr;
    QLineEdit *EditPass = nullptr;
    SqliteConnection FDConnection1; // the web-app generator's in-memory database
    QObject *FDQuery1 = nullptr;
    QObject *FDPhysSQLiteDriverLink1 = nullptr;
    QFrame *Panel2 = nullptr;
    QLabel *Label1 = nullptr;
    QPushButton *BtnRecv1 = nullptr;
    FormTimer *Timer2 = nullptr;
    QPlainTextEdit *Memo2 = nullptr;
    QFrame *Splitter1 = nullptr;
    QComboBox *ComboBox1 = nullptr;
    QLabel *Label2 = nullptr;
    QLabel *Label3 = nullptr;
    QLineEdit *Edit2 = nullptr;
    QPushButton *Button2 = nullptr;
    QProgressBar *ProgressBar1 = nullptr;
    QFileDialog *dlgPdf = nullptr; // made when first needed (see FileDialog)
    QLabel *Label4 = nullptr;
    QPushButton *Button3 = nullptr;
    QPlainTextEdit *Memo10 = nullptr;
    QLabel *Label5 = nullptr;
    QLabel *Label6 = nullptr;
    QRadioButton *RadioButton1 = nullptr;
    QRadioButton *RadioButton2 = nullptr;
    QTableWidget *StringGrid1 = nullptr;
    QTableView *StringDBGrid1 = nullptr;
    TStringGrid *StringDBGrid1Cells = nullptr; // the network grid's cells, shown by StringDBGrid1
    TEdgeBrowser *EdgeBrowser1 = nullptr;
    QFrame *Panel3 = nullptr;
    QPlainTextEdit *Memo3 = nullptr;
    QLineEdit *Edit3 = nullptr;
    QPushButton *Button4 = nullptr;
    QPushButton *Button5 = nullptr;
    QPushButton *Button6 = nullptr;
    QPushButton *Button7 = nullptr;
    QFileDialog *SaveDialog1 = nullptr; // made when first needed (see FileDialog)
    QFileDialog *OpenDialog1 = nullptr; // made when first needed (see FileDialog)

    // --- state that others look at ---
    // The values of config.ini; the AI tests set the key and model as a user's file would.
    AppConfig &Config() { return config_; }
    const AppConfig &Config() const { return config_; }
    // The command runner's state (Commands, CommandIndex, StepBusy, TokenList, the two timers).
    ScriptHost &Script() { return script_; }
    // Null before the construction read config.ini and after the close.
    const TIniFile *IniFile() const { return iniFile_.get(); }
    // Null before FormCreate and after FormDestroy.
    std::mutex *ArchiveLock() const { return archiveLock_.get(); }
    // The local server's access tokens, made by FormCreate.
    const QString &AppToken() const { return appToken_; }
    const QString &AppToken2() const { return appToken2_; }
    QSystemTrayIcon *TrayIcon() const { return trayIcon_; }
    QMenu *TrayMenu() const { return trayMenu_; }
    // The tray menu's Exit was chosen.
    bool QuitRequested() const { return quitRequested_; }
    // An unattended run ([Browser] Quit=1) could not start: the construction stopped before the command
    // script was loaded, the script has no step, or the DevTools session did not start. The window then
    // closes by itself.
    bool StartFailed() const { return startFailed_; }
    // The exit status the program ends with when this window closes (see shell/run_report.h).
    int ExitStatus() const;
    // What the status says, for the line the program ends with: why the run could not start, the step
    // that first failed, or the output first not written; empty for 0.
    QString ExitReason() const;

    // --- program log (thin forms of AppendLog) ---
    void Log(QString text);
    void LogText(const QString &text);
    // Saves an AI answer under log_chatgpt/; throws std::runtime_error on failure.
    void SaveChatGPTLog(QString prefix, QString text);

    // --- life cycle and messages ---
    void FormCreate();
    void FormShow();
    // Shuts the program down; false when a step failed (the remaining steps are skipped).
    bool FormClose();
    void FormDestroy();
    void WndProc(WindowMessage &message);
    void Dispatch(WindowMessage &message);
    void WMInitCDP();
    // Copies the settings that the DevTools session reads from its own state in.
    void ApplySessionSettings();
    void WMAppAdvance(std::uintptr_t wParam, std::intptr_t lParam);

    // --- tray, activation, monitor status ---
    void ShowMainWindow();
    void TrayIconDblClick();
    void MenuShowClick();
    void MenuExitClick();
    void UpdateMonitorStatus();
    void Timer2Timer();
    void BtnRecv2Click();
    void StringDBGrid1Click() {}
    void StringDBGrid1DblClick() {}

    // --- handlers bound in the form; their work belongs to other modules ---
    void Button1Click();
    // A key press in one of the address or mail boxes; `key` becomes 0 when it was consumed.
    void Edit1KeyDown(int &key);
    void Edit3Enter();
    void Button5Click();
    void Button6Click();
    void Button7Click();
    void Timer1Timer();
    void RunnerTimerTimer();
    void WaitTimerTimer();
    void BtnRecv1Click();
    void Button2Click();
    void Button3Click();
    // A character typed into the table-name box; `key` becomes 0 when the box refuses it.
    void Edit2KeyPress(QChar &key);
    WebAppControls WebAppCommandControls();

protected:
    bool event(QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // The command runner's state as this window keeps it; the runner's settings are the window's
    // configuration, its page text goes to Memo2.
    class WindowScript final : public ScriptHost
    {
    public:
        explicit WindowScript(TForm1 &form) : form_(form) {}
        int ScriptDefaultSleep() const override { return form_.config_.DefaultSleep; }
        int ScriptStepTimeout() const override { return form_.config_.StepTimeout; }
        int ScriptQuitAtEnd() const override { return form_.config_.QuitAtEnd; }
        QString ScriptLoadEndJS() const override { return form_.config_.LoadEndJS; }
        void ShowPageText(const QString &text) override;

    private:
        TForm1 &form_;
    };

    void BuildComponents();
    // The dialog in Dialog, made on the first call. A file dialog reads and watches its folder from the
    // moment it is made, work that the start of a run has no use for.
    QFileDialog *FileDialog(QFileDialog *&Dialog, const char *Name, bool Save = false);
    void BindHandlers();
    // False when it stopped before the command script was loaded, or a token.txt that is there could not
    // be read.
    bool RunConstruction(const QString &exeDir);
    // An unattended run that cannot start ends here, with the reason (`why`) already reported.
    void EndFailedStart(const QString &why);
    void ApplyWindowPosition();
    void SetUpMonitor();
    void SetUpTray();
    // False (the reason reported and kept as the start's error) when token.txt is there but cannot be read;
    // the list is then empty.
    bool LoadTokenList();
    void ConnectDatabase();
    // What this window lends the modules' registries: the message receiver, the status and memo lines,
    // the DevTools hooks, the network grid, the bridge's and the AI commands' reach into the window.
    WindowWiring Wiring();

    AppConfig config_;
    WindowScript script_{*this};
    // Held around each pair of archive calls by the local server's threads and the page-load script reader.
    std::unique_ptr<std::mutex> archiveLock_;
    int openAIHeadersSet_ = 0; // 1 once the OpenAI headers stand
    std::unique_ptr<TIniFile> iniFile_;
    QString appToken_;
    QString appToken2_;
    QSystemTrayIcon *trayIcon_ = nullptr;
    QMenu *trayMenu_ = nullptr;
    QAction *menuShow_ = nullptr;
    QAction *menuExit_ = nullptr;
    bool quitRequested_ = false;
    bool startFailed_ = false;
    QString startError_; // why the start failed (the first reason)
    // Why the command script gives an unattended run nothing to do (cmd.txt missing, or only blank lines
    // and comments); empty when it has a step. Set by the construction.
    QString noSteps_;
    bool saidHeadless_ = false; // the log has said that the browser runs headless for want of a display
    // The window has been shown on a screen someone can see (not offscreen): only then is its position
    // worth keeping for the next start.
    bool shownOnScreen_ = false;
    // The embedded browser's set-up, toolbar and page bridge (with the page-image state); made with the
    // components, a child of the form.
    BrowserHost *browserHost_ = nullptr;
    bool closed_ = false;
    // Memo1's lines, added a burst at a time; made with the components. Outlives the wiring that feeds it.
    std::unique_ptr<BatchedMemoLines> memo1Lines_;
    // What Memo2 shows of the last page's text; made with the components.
    std::unique_ptr<PageTextMemo> pageTextMemo_;
    WindowWiringOwner wiring_;
};

// The main window: set first thing in its constructor and cleared by its destructor (UI thread); read by
// the program log's status echo and by every module that reaches the main window. Null before and after
// its life.
extern TForm1 *Form1;
