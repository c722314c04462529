#include "shell/startup_rules.h"

#include "cdp/window_messages.h"

#include <QFile>
#include <QStringDecoder>
#include <QUuid>

#include <stdexcept>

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
    const int port = setting.toInt(&ok, 10);
    return QString::number(ok ? port : 995);
}

QStringList ReadTokenFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("Cannot open file \"" + path.toStdString() + "\". " + file.errorString().toStdString());
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw std::runtime_error("Cannot read file \"" + path.toStdString() + "\". " + file.errorString().toStdString());

    QString text;
    if (bytes.startsWith("\xEF\xBB\xBF")) {
        text = QString::fromUtf8(bytes.mid(3));
    } else if (bytes.startsWith("\xFF\xFE") || bytes.startsWith("\xFE\xFF")) {
        QStringDecoder decode(bytes.startsWith("\xFF\xFE") ? QStringConverter::Utf16LE : QStringConverter::Utf16BE);
        text = decode(bytes.mid(2));
    } else {
        text = QString::fromUtf8(bytes);
    }

    QStringList lines;
    qsizetype start = 0;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        if (text[i] != u'\r' && text[i] != u'\n')
            continue;
        lines.append(text.mid(start, i - start));
        if (text[i] == u'\r' && i + 1 < n && text[i + 1] == u'\n')
            ++i;
        start = i + 1;
    }
    if (start < n)
        lines.append(text.mid(start));
    return lines;
}

int ControlCommandMessage(const QString &command)
{
    if (command == QLatin1String("init-cdp"))
        return WM_APP_INIT_CDP;
    if (command == QLatin1String("advance"))
        return WM_APP_ADVANCE;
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
    } catch (...) {
    }
    try {
        report(message);
    } catch (...) {
    }
    return 1;
}
