#include "shell/program_entry.h"

#include "ai/chatgpt_form.h"
#include "ai/edinet.h"
#include "platform/app_paths.h"
#include "platform/control_socket.h"
#include "platform/ini_file.h"
#include "platform/private_files.h"
#include "platform/program_log.h"
#include "platform/window_messages.h"
#include "shell/app_config.h"
#include "shell/app_style.h"
#include "shell/form1.h"
#include "shell/startup_rules.h"
#include "shell/termination_signals.h"

#include <QApplication>
#include <QMessageBox>
#include <QSystemTrayIcon>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>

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

int PostToRunningInstance(const char *command)
{
    QString error;
    if (SendControlCommand(DefaultControlSocketPath(), QString::fromUtf8(command), &error))
        return 0;
    std::fprintf(stderr, "quorvel --post %s: %s\n", command, qPrintable(error));
    return 1;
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
    std::fprintf(stderr, "quorvel: fatal error: %s\n", qPrintable(message));
    const QString platform = QGuiApplication::platformName();
    if (platform != QLatin1String("offscreen") && platform != QLatin1String("minimal"))
        QMessageBox::critical(nullptr, QStringLiteral("Quorvel"), message);
}

int RunApplication(QApplication &app)
{
    QString error;
    const bool startHidden = ReadStartHidden(AppDir() + QStringLiteral("config.ini"), &error);
    QApplication::setApplicationName(QStringLiteral("Quorvel"));
    QApplication::setApplicationDisplayName(QStringLiteral("Quorvel"));
    ApplySlateGreyStyle(app);
    QApplication::setWindowIcon(AppIcon());

    auto form = std::make_unique<TForm1>();
    auto report = std::make_unique<TChatGPT>();
    ChatGPT = report.get();
    const TIniFile reportIni(AppDir() + QStringLiteral("config.ini"));
    {
        const IniReadPass pass(reportIni);
        LoadReportSettings(reportIni, AppDir());
    }

    ControlSocketServer control(AcceptControlCommand);
    QString controlError;
    if (!control.Listen(DefaultControlSocketPath(), &controlError))
        AppendLog(QStringLiteral("Control socket: ") + controlError);

    // The first SIGTERM or SIGINT closes the window as its close box would; another one does not wait.
    int signalsTaken = 0;
    TerminationSignals termination([&signalsTaken](int sig) {
        AppendLog(QStringLiteral("Signal ") + QString::number(sig) + QStringLiteral(" received"));
        if (++signalsTaken == 1 && PostToMainWindow(WM_APP_CLOSE))
            return;
        QCoreApplication::exit(128 + sig);
    });

    if (!startHidden || !TrayIconReachable(*form))
        form->show();
    int status = QApplication::exec();
    if (termination.received() != 0)
        status = 128 + termination.received();

    control.Close();
    report.reset();
    form.reset();
    return status;
}

} // namespace

int QuorvelMain(int argc, char **argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "--post") == 0) {
        if (argc != 3) {
            std::fprintf(stderr, "usage: quorvel --post init-cdp|advance\n");
            return 2;
        }
        return PostToRunningInstance(argv[2]);
    }

    KeepNewFilesPrivate();
    // The embedded browser's sandbox cannot run as root.
    if (::geteuid() == 0 && !std::getenv("QTWEBENGINE_DISABLE_SANDBOX"))
        ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QuorvelApplication app(argc, argv);
    // The main window's close ends the program itself; a hidden start has no window at all.
    app.setQuitOnLastWindowClosed(false);
    return RunGuarded([&app] { return RunApplication(app); }, ReportFatal);
}
