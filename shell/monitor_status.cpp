/*
 * Holds the mail monitor's state in globals and renders it as one line of Japanese text.
 */
#include "shell/monitor_status.h"

#include "platform/ui_thread.h"

bool g_MonitorActive = false;
QString g_MonitorLastResult;
QDateTime g_MonitorLastRun;
QDateTime g_MonitorNextRun;

namespace {

// Gives "-" for an invalid or unwanted time: the next run is shown only while g_MonitorActive is
// true, even if a time is set.
QString Stamp(const QDateTime &when, bool shown)
{
    return shown && when.isValid() ? when.toString(QStringLiteral("yyyy/MM/dd HH:mm")) : QStringLiteral("-");
}

} // namespace

QString MonitorStatusText()
{
    AssertUiThread("MonitorStatusText");
    return QStringLiteral("状態: ") + (g_MonitorActive ? QStringLiteral("監視中") : QStringLiteral("停止中")) +
        QStringLiteral("   間隔: ") + QStringLiteral("3分固定") + QStringLiteral("   最終結果: ") +
        g_MonitorLastResult + QStringLiteral("   最終実行: ") + Stamp(g_MonitorLastRun, true) +
        QStringLiteral("   次回実行: ") + Stamp(g_MonitorNextRun, g_MonitorActive);
}
