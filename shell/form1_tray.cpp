// The tray icon's actions, showing the main window, the monitor status line and the preview button.
#include "shell/form1.h"

#include "platform/form_timer.h"
#include "platform/ui_thread.h"
#include "shell/monitor_status.h"

#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QSystemTrayIcon>
#include <QUrl>

// Brings the main window back from the tray, closes it from the tray menu, keeps the monitor's
// times and hands a typed address to the desktop. A second program start reaches the same show
// routine through WM_APP_SHOW. The monitor's tick rearms itself only while g_MonitorActive is set.
void TForm1::ShowMainWindow()
{
    AssertUiThread("TForm1::ShowMainWindow");
    show();
    setWindowState(windowState() & ~(Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen));
    raise();
    activateWindow();
}

void TForm1::TrayIconDblClick() { ShowMainWindow(); }

void TForm1::MenuShowClick() { ShowMainWindow(); }

void TForm1::MenuExitClick()
{
    AssertUiThread("TForm1::MenuExitClick");
    quitRequested_ = true;
    trayIcon_->setVisible(false);
    // closeEvent puts this off while a pumped wait runs, so the window can briefly outlive its
    // icon.
    close();
}

void TForm1::UpdateMonitorStatus()
{
    AssertUiThread("TForm1::UpdateMonitorStatus");
    Label1->setText(MonitorStatusText());
}

void TForm1::Timer2Timer()
{
    AssertUiThread("TForm1::Timer2Timer");
    Timer2->setEnabled(false);
    g_MonitorLastRun = QDateTime::currentDateTime();
    if (g_MonitorActive) {
        // Must match Timer2's 180000 ms interval from SetUpMonitor: a tick at 10:00:00 gives
        // 10:03:00.
        g_MonitorNextRun = g_MonitorLastRun.addSecs(180);
        Timer2->setEnabled(true);
    } else {
        g_MonitorNextRun = QDateTime();
    }
    UpdateMonitorStatus();
}

void TForm1::BtnRecv2Click()
{
    AssertUiThread("TForm1::BtnRecv2Click");
    const QString address = Edit1->text().trimmed();
    if (address.isEmpty())
        return;
    // Only web and file addresses go to the desktop's opener; anything else could start a program.
    const QUrl url(address);
    // A host name typed without a scheme is logged, not opened.
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https") && scheme != QLatin1String("file")) {
        Log(QStringLiteral("BtnRecv2Click - not opened: ") + address);
        return;
    }
    QDesktopServices::openUrl(url);
}
