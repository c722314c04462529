/*
 * Small start-up rules: making a token, reading two settings, mapping control commands to window
 * messages, and a last catch for exceptions. AcceptControlCommand relies on ControlCommandMessage
 * giving 0 for unknown text, so no command may stand for message 0.
 */
#include "shell/startup_rules.h"

#include "platform/window_messages.h"

#include <QUuid>

QString GenerateAccessToken()
{
    QString text = QUuid::createUuid().toString(QUuid::WithBraces).toUpper();
    text.remove(u'{');
    text.remove(u'}');
    text.remove(u'-');
    return text;
}

bool IsBlankHomePage(const QString &homePage)
{
    return homePage.isEmpty() || homePage == QLatin1String("https://") || homePage == QLatin1String("http://");
}

QString MailPortText(const QString &setting)
{
    bool ok = false;
    // Only a failed conversion gives 995: "abc" and an empty setting do, while "0" is a number and
    // stays "0".
    const int port = setting.toInt(&ok, 10);
    return QString::number(ok ? port : 995);
}

int ControlCommandMessage(const QString &command)
{
    if (command == QLatin1String("init-cdp"))
        return WM_APP_INIT_CDP;
    if (command == QLatin1String("advance"))
        return WM_APP_ADVANCE;
    if (command == QLatin1String("show"))
        return WM_APP_SHOW;
    return 0;
}

QString AcceptControlCommand(const QString &command)
{
    const int message = ControlCommandMessage(command);
    if (message == 0)
        return QStringLiteral("unknown command");
    return PostToMainWindow(message) ? QString() : QStringLiteral("no window");
}

int RunGuarded(const std::function<int()> &body, const std::function<void(const QString &)> &report)
{
    QString message;
    try {
        return body();
    } catch (const std::exception &e) {
        message = QString::fromUtf8(e.what());
    } catch (...) {}
    // The report may throw too; that is swallowed so the caller still gets status 1.
    try {
        report(message);
    } catch (...) {}
    return 1;
}
