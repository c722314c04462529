#include "shell/program_entry.h"

#include "ai/edinet.h"
#include "ai/widgets/chatgpt_form.h"
#include "beside/standard_descriptors.h"
#include "cdp/devtools_abort.h"
#include "platform/app_paths.h"
#include "platform/control_socket.h"
#include "platform/ini_file.h"
#include "platform/instance_lock.h"
#include "platform/modal_boxes.h"
#include "platform/open_file_limit.h"
#include "platform/own_stderr.h"
#include "platform/program_folder.h"
#include "platform/program_log.h"
#include "platform/user_line.h"
#include "platform/window_messages.h"
#include "shell/app_config.h"
#include "shell/app_style.h"
#include "shell/folder_claim.h"
#include "shell/form1.h"
#include "shell/main_options.h"
#include "shell/message_boxes.h"
#include "shell/run_report.h"
#include "shell/start_judgment.h"
#include "shell/startup_rules.h"
#include "shell/termination_signals.h"

#include "quorvel_build/version.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSystemTrayIcon>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <pwd.h>
#include <stop_token>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Exceptions that escape an event handler are reported and the loop goes on, as the platform did.
class QuorvelApplication : public QApplication
{
public:
    using QApplication::QApplication;

    bool notify(QObject *receiver, QEvent *event) override
    {
        try {
            return QApplication::notify(receiver, event);
        } catch (const std::exception &e) {
            AppendLog(QStringLiteral("Error: ") + QString::fromUtf8(e.what()));
        } catch (...) {
            AppendLog(QStringLiteral("Error: unknown exception"));
        }
        return false;
    }
};

const char kHelp[] =
    "Usage: quorvel [--home DIR] [--post MESSAGE]\n"
    "Runs Quorvel: the main window, the start-up sequence and the command script, with config.ini, cmd.txt,\n"
    "token.txt and the data folders in the program folder: DIR, else $QUORVEL_HOME, else the executable's\n"
    "folder when it is one of its own, else (an installed program) $XDG_DATA_HOME/quorvel.\n"
    "One instance runs per program folder.\n"
    "\n"
    "Options:\n"
    "      --home=DIR      use DIR as the program folder (made when missing)\n"
    "      --post=MESSAGE  hand MESSAGE to the instance running on the program folder and exit:\n"
    "                      init-cdp starts the DevTools session, advance runs the next command-script step\n"
    "  -h, --help          show this help and exit\n"
    "  -V, --version       show the version and exit\n"
    "\n"
    "Exit status: 0 the run ended normally; 1 a fatal error ended it; 2 the command line was wrong; 3 the run\n"
    "could not start; 4 not every step ran; 5 every step ran, but an output file was not written; 6 another\n"
    "instance runs on the program folder; 128+N ended by signal N (the README says when each applies).\n"
    "--post: 0 the running instance took the message and queued it (not that a step ran: the instance logs\n"
    "what it did with it), 1 no instance of this account runs, it gave no answer within 30 s, or the program\n"
    "folder is refused, 2 the command line was wrong.\n";

// Writes the whole text to standard output: 0, or 1 with the reason on standard error.
int WriteStdout(const std::string &text)
{
    const bool ok = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    if (std::fflush(stdout) == 0 && ok)
        return 0;
    SayEndToUser(QStringLiteral("cannot write to standard output: ") + QString::fromLocal8Bit(std::strerror(errno)),
                 kExitFatal);
    return kExitFatal;
}

int UsageFailure(const std::string &message)
{
    SayEndToUser(QString::fromLocal8Bit(message), kExitUsage);
    SayOnStderr("Try 'quorvel --help' for more information.");
    return kExitUsage;
}

int PostToRunningInstance(const char *command)
{
    QString error;
    // The folder is judged as a start judges it: in one that another account can change, whatever
    // listens on its socket may be that account's stand-in.
    if (const QString why = QFileInfo(AppDir()).isDir() ? UnsafeProgramFolder(AppDir()) : QString(); !why.isEmpty()) {
        SayEndToUser(QStringLiteral("--post ") + QString::fromLocal8Bit(command) +
                         QStringLiteral(": Refused program folder ") + AppDir() + QStringLiteral(": ") + why,
                     1);
        return 1;
    }
    bool nobodyListens = false;
    if (SendControlCommand(DefaultControlSocketPath(), QString::fromUtf8(command), &error, kControlAnswerLimit,
                           &nobodyListens))
        return 0;
    if (nobodyListens)
        error = QStringLiteral("no instance runs on the program folder ") + AppDir() +
            QStringLiteral(" (start one there, or name its folder with --home)");
    SayEndToUser(QStringLiteral("--post ") + QString::fromLocal8Bit(command) + QStringLiteral(": ") + error, 1);
    return 1;
}

// Without HOME, Qt and every library under it would take "/" for the user's home and make their folders
// at the root of the file system: the account's home from the password database stands in, for this
// process and every program it starts. A home that is not a folder (Debian's /nonexistent of an account
// without one) serves no better: the per-user folders would be made where nobody looks, or not at all.
// False with the reason when there is none.
bool SetHomeFromAccount(std::string *why)
{
    const uid_t uid = ::getuid();
    std::string home;
    std::string source = "HOME";
    if (const char *set = std::getenv("HOME"); set != nullptr && *set != '\0') {
        home = set;
    } else {
        passwd entry{};
        passwd *found = nullptr;
        std::vector<char> buffer(16384);
        if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
            found->pw_dir == nullptr || found->pw_dir[0] != '/') {
            *why = "HOME is not set and the password database names no home folder for uid " + std::to_string(uid) +
                "; set HOME to the folder that should hold the user's files";
            return false;
        }
        home = found->pw_dir;
        source = "the password database's home folder for uid " + std::to_string(uid);
        ::setenv("HOME", home.c_str(), 1);
    }
    struct stat st {};
    const bool there = ::stat(home.c_str(), &st) == 0;
    const int err = errno;
    if (!there || !S_ISDIR(st.st_mode)) {
        const std::string reason = there ? "not a folder" : std::strerror(err);
        *why = "the home folder " + home + " (" + source + ") cannot be used: " + reason +
            "; set HOME to the folder that should hold the user's files";
        return false;
    }
    return true;
}

// A start made at a desktop: a display to show on (`display` judged it), and not an unattended run
// ([Browser] Quit=1).
bool InteractiveStart(const DisplayJudgment &display)
{
    if (display.choice != DisplayChoice::Given)
        return false;
    const auto set = [](const char *name) {
        const char *value = std::getenv(name);
        return value != nullptr && *value != '\0';
    };
    const char *platform = std::getenv("QT_QPA_PLATFORM");
    if (platform != nullptr &&
        (std::string_view(platform).starts_with("offscreen") || std::string_view(platform).starts_with("minimal")))
        return false;
    return (set("DISPLAY") || set("WAYLAND_DISPLAY")) && !ReadQuitAtEnd(AppDir() + QStringLiteral("config.ini"));
}

// A refused start is seen where it was made: at a desktop a second start brings the running instance's
// window to the front, and any other refusal shows its reason in a box as well as on standard error.
void EndRefusedStart(int status, const QString &line, const DisplayJudgment &display, int &argc, char **argv)
{
    if (!InteractiveStart(display))
        return;
    if (status == kExitAlreadyRunning) {
        QString error;
        if (!SendControlCommand(DefaultControlSocketPath(), QStringLiteral("show"), &error))
            EchoStartupError(QStringLiteral("The running instance's window could not be brought to the front: ") +
                             error);
        return;
    }
    QApplication app(argc, argv);
    ShowCriticalBox(nullptr, QStringLiteral("Quorvel"), line);
}

// The window must stay reachable: hidden at start only when the tray icon can be seen.
bool TrayIconReachable(const TForm1 &form)
{
    return form.TrayIcon() && form.TrayIcon()->isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
}

// A fatal error: logged, on standard error, and in a box where someone can see one (a box on a screen
// nobody looks at would keep the program from ever ending).
void ReportFatal(const QString &message)
{
    AppendLog(QStringLiteral("Fatal error: ") + message);
    SayEndToUser(QStringLiteral("fatal error: ") + message, kExitFatal);
    const QString platform = QGuiApplication::platformName();
    if (platform != QLatin1String("offscreen") && platform != QLatin1String("minimal"))
        ShowCriticalBox(nullptr, QStringLiteral("Quorvel"), message);
}

// How the run ended: its status, the signal that stopped it (0 when none) and the reason of its status.
struct RunEnd {
    int status = kExitDone;
    int signal = 0;
    QString reason;
};

// A word as a shell takes it: as it is when it holds nothing a shell reads specially, else in single quotes.
QString ShellWord(const QString &word)
{
    static const QRegularExpression kPlain(QStringLiteral("^[A-Za-z0-9_@%+=:,./-]+$"));
    if (kPlain.match(word).hasMatch())
        return word;
    QString quoted = word;
    quoted.replace(u'\'', QStringLiteral("'\\''"));
    return u'\'' + quoted + u'\'';
}

// A start whose session waits for `init-cdp` sits there until someone sends it: whoever started it
// learns, on standard error and in the log, what it waits for (the command that starts the run, on the
// program folder it took, which need not be the folder it was started from), what would have started it
// by itself, and how to stop it; without a display, that it runs without a window too.
void SayItWaitsForInitCDP(const TForm1 &form, bool noDisplay)
{
    const AppConfig &config = form.Config();
    if (form.StartFailed() || config.AutoStartCDP == 1)
        return;
    const QString post = ShellWord(QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget()) +
        QStringLiteral(" --home ") + ShellWord(AppDir()) + QStringLiteral(" --post init-cdp");
    const QString line = (noDisplay ? QStringLiteral("no display: running without a window; ") : QString()) +
        QStringLiteral("waiting for `") + post + QStringLiteral("` to start the browser session and the script of ") +
        AppDir() + QStringLiteral("cmd.txt ([Browser] AutoStartCDP=1 in ") + AppDir() +
        QStringLiteral("config.ini starts them by itself); stop it with Ctrl-C or `kill ") +
        QString::number(::getpid()) + u'`';
    ReportStartupError(line);
}

int RunApplication(QApplication &app, RunEnd &end, TerminationSignals &termination, bool noDisplay)
{
    // A stop request before the windows exist ends the start-up here, with nothing to close.
    if (const int sig = termination.PickUp(); sig != 0)
        return kExitSignalBase + sig;
    // A box on a screen nobody looks at, or in a run that ends by itself, would wait for ever.
    const QString platform = QGuiApplication::platformName();
    SetBoxesSeen(platform != QLatin1String("offscreen") && platform != QLatin1String("minimal") &&
                 !ReadQuitAtEnd(AppDir() + QStringLiteral("config.ini")));
    QString error;
    const bool startHidden = ReadStartHidden(AppDir() + QStringLiteral("config.ini"), &error);
    QApplication::setApplicationName(QStringLiteral("Quorvel"));
    QApplication::setApplicationDisplayName(QStringLiteral("Quorvel"));
    ApplySlateGreyStyle(app);
    QApplication::setWindowIcon(AppIcon());

    auto form = std::make_unique<TForm1>();
    auto report = std::make_unique<TChatGPT>();
    report->Services = form->Config().AiServices;
    ChatGPT = report.get();
    const TIniFile reportIni(AppDir() + QStringLiteral("config.ini"));
    {
        const IniReadPass pass(reportIni);
        LoadReportSettings(reportIni, AppDir());
    }

    ControlSocketServer control(AcceptControlCommand);
    QString controlError;
    if (!control.Listen(DefaultControlSocketPath(), &controlError))
        ReportStartupError(QStringLiteral("Control socket: ") + controlError);
    else
        SayItWaitsForInitCDP(*form, noDisplay);

    // One that came while they were made closes the window as soon as the loop runs (the window's own
    // close takes the browser launched ahead with it).
    if (termination.PickUp() != 0)
        PostToMainWindow(WM_APP_CLOSE);
    else if (!startHidden || !TrayIconReachable(*form))
        form->show();
    // From here on the message loop takes a signal up.
    termination.SetStartingUp(false);
    int status = QApplication::exec();
    end.reason = form->ExitReason();

    control.Close();
    report.reset();
    form.reset();
    return status;
}

// Everything is closed: whoever started the program learns why it did not end with 0, and a stop request
// ends it by the same signal, so that a shell or a service manager sees what it asked for. However far
// the run came, a stop request decides how it ends.
int EndTheRun(RunEnd &end, const TerminationSignals &termination)
{
    RestoreStderr();
    end.signal = termination.received();
    if (end.signal != 0)
        end.status = kExitSignalBase + end.signal;
    if (end.status != kExitDone && end.status != kExitFatal)
        EchoExitLine(ExitLine(end.status, end.signal, end.reason));
    if (end.signal != 0)
        EndBySignal(end.signal);
    return end.status;
}

} // namespace

int QuorvelMain(int argc, char **argv)
{
    // Before anything is opened: a closed standard stream must not become the number of the log, the
    // settings or the folder's lock, which the program's messages would then be written into.
    if (!OpenStandardDescriptors())
        return kExitStartFailed;
    // The command line is read before anything of the application starts: --help and --version must not
    // bring up a window, a browser or a log.
    const MainOptions options = ParseMainOptions(argc, argv);
    if (!options.wrong.empty())
        return UsageFailure(options.wrong);
    if (options.help)
        return WriteStdout(kHelp);
    if (options.version)
        return WriteStdout(std::string("quorvel (Quorvel) ") + kQuorvelVersion + "\n" + kQuorvelCopyright + "\n");
    if (std::string why; !SetHomeFromAccount(&why)) {
        const int status = options.post ? 1 : kExitStartFailed;
        SayEndToUser(QString::fromLocal8Bit(why), status);
        return status;
    }
    SetAppDir(ChooseProgramFolder(
        ProcessProgramFolderSources(options.home ? QFile::decodeName(options.home->c_str()) : QString())));
    if (options.post)
        return PostToRunningInstance(options.post->c_str());
    // Too few descriptors would end the run later without a word (Qt WebEngine aborts): said here instead.
    if (const OpenFileLimit files = RaiseOpenFileLimit(); files.soft < kOpenFilesNeeded) {
        SayEndToUser(
            QStringLiteral("the open-file limit (RLIMIT_NOFILE) is %1 and cannot be raised (hard limit "
                           "%2); the program needs at least %3: raise it (ulimit -n, LimitNOFILE=)")
                .arg(QString::number(files.soft), QString::number(files.hard), QString::number(kOpenFilesNeeded)),
            kExitStartFailed);
        return kExitStartFailed;
    }

    // A SIGTERM, SIGINT or SIGHUP releases whatever the UI thread waits for on the browser, then closes
    // the window as its close box would; before the window exists, the start-up ends at its next step,
    // and a wait of the start-up's own (the display's answer) ends at once.
    std::stop_source startUpStop;
    TerminationSignals termination({.onSignal =
                                        [](int sig) {
                                            // A box open now would hold the close behind it.
                                            CloseModalBoxes();
                                            if (!PostToMainWindow(WM_APP_CLOSE))
                                                QCoreApplication::exit(kExitSignalBase + sig);
                                        },
                                    .interrupt =
                                        [&startUpStop] {
                                            AbortDevToolsWaits();
                                            startUpStop.request_stop();
                                        },
                                    .endNow = {}});
    // Until the message loop runs, the start-up looks for a stop request at each of its steps.
    termination.SetStartingUp(true);

    // From here on Qt, Qt WebEngine and its processes print into the log, not among the program's lines.
    DivertLibraryStderr();
    // Judged before a refusal could show its box there: Qt ends the process when its display is gone.
    const DisplayJudgment display =
        JudgeDisplay(ReadQuitAtEnd(AppDir() + QStringLiteral("config.ini")), startUpStop.get_token());
    RunEnd end;
    // A stop that came meanwhile ends the start here, before anything is written in the folder.
    if (display.choice == DisplayChoice::Stopped || termination.PickUp() != 0)
        return EndTheRun(end, termination);
    // Taken before anything is written in the folder, held until the process ends.
    InstanceLock folderLock;
    if (QString refusal; const int refused = ClaimProgramFolder(AppDir(), folderLock, &refusal)) {
        EndRefusedStart(refused, refusal, display, argc, argv);
        RestoreStderr();
        return refused;
    }
    // What the start cannot do without is judged before anything is made: no embedded browser, no file
    // of Qt's in the user's home, no browser profile for a run that ends here.
    QString cannotStart = UnreadableSettingsRefusal(AppDir());
    if (cannotStart.isEmpty() && display.choice == DisplayChoice::DeadRefused)
        cannotStart = display.line;
    if (cannotStart.isEmpty())
        cannotStart = UnattendedStartRefusal(AppDir());
    if (!cannotStart.isEmpty()) {
        // The warnings every start logs first are for a start that ends here too.
        QStringList lines = StartWarnings(AppDir(), DayLogPath(AppDir()));
        lines << cannotStart
              << QStringLiteral("The run could not start and ends (status ") + QString::number(kExitStartFailed) + u')';
        LogAheadOfTheWindow(AppDir(), lines);
        end.status = kExitStartFailed;
        end.reason = cannotStart;
    } else {
        if (display.choice == DisplayChoice::DeadOffscreen)
            LogAheadOfTheWindow(AppDir(), {QStringLiteral("Warning: ") + display.line});
        ApplyDisplayChoice(display);
        // The embedded browser's sandbox cannot run as root.
        if (::geteuid() == 0 && !std::getenv("QTWEBENGINE_DISABLE_SANDBOX"))
            ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
        QuorvelApplication app(argc, argv);
        // The main window's close ends the program itself; a hidden start has no window at all.
        app.setQuitOnLastWindowClosed(false);
        const bool noDisplay = display.choice == DisplayChoice::NoDisplay;
        end.status = RunGuarded(
            [&app, &end, &termination, noDisplay] { return RunApplication(app, end, termination, noDisplay); },
            ReportFatal);
    }
    return EndTheRun(end, termination);
}
