#include "platform/user_line.h"

#include "platform/stderr_line.h"

#include <QRegularExpression>

#include <array>
#include <utility>

namespace {

// The browser's command ids and the names of the calls that wait for them, in the log's words, and what
// the user reads instead.
const std::array<std::pair<QRegularExpression, QString>, 5> &BrowserWaitWords()
{
    static const std::array<std::pair<QRegularExpression, QString>, 5> words{{
        {QRegularExpression(QStringLiteral("\\b[A-Za-z_.]+ timeout: no reply to id=\\d+ within (\\d+) ms")),
         QStringLiteral("the browser gave no answer within \\1 ms")},
        {QRegularExpression(QStringLiteral("\\b[A-Za-z_.]+: the page has crashed \\(no reply to id=\\d+\\)")),
         QStringLiteral("the page has crashed")},
        {QRegularExpression(QStringLiteral("\\b[A-Za-z_.]+: connection closed before the reply to id=\\d+")),
         QStringLiteral("the connection to the browser closed before its answer")},
        {QRegularExpression(QStringLiteral("\\b[A-Za-z_.]+: (.*) before the reply to id=\\d+")),
         QStringLiteral("\\1 before the browser's answer")},
        // What is left of a call's name before the browser's own message.
        {QRegularExpression(QStringLiteral("\\bEvalJS: ")), QStringLiteral("the browser answered: ")},
    }};
    return words;
}

// The log's error prefixes that name a function of the program: left out, or said in words.
const std::array<std::pair<QLatin1String, QLatin1String>, 6> kPrefixWords{{
    {QLatin1String("InitCDPOnce Error: "), QLatin1String("the browser session could not start: ")},
    {QLatin1String("LoadCmdFile - Error "), QLatin1String("")},
    {QLatin1String("LoadTokenList - Error "), QLatin1String("")},
    {QLatin1String("LoadAppConfig - Error "), QLatin1String("")},
    {QLatin1String("TForm1 - Error "), QLatin1String("")},
    {QLatin1String("CaptureCurrentPageSnapshot Error: "), QLatin1String("the page could not be read: ")},
}};

} // namespace

QString InUsersWords(const QString &line)
{
    QString words = line;
    for (const auto &[prefix, instead] : kPrefixWords)
        words.replace(prefix, instead);
    // The archive engine's classes: a wrong password is said as the archive tools say it, any other of
    // their messages without the class's name.
    static const QRegularExpression kWrongPassword(
        QStringLiteral("\\bT[A-Za-z]+\\.Create - invalid password specified, file name = "));
    words.replace(kWrongPassword, QStringLiteral("wrong password for "));
    static const QRegularExpression kArchiveClass(QStringLiteral("\\bT[A-Z][A-Za-z]+\\.[A-Za-z]+ - "));
    words.replace(kArchiveClass, QString());
    for (const auto &[pattern, instead] : BrowserWaitWords())
        words.replace(pattern, instead);
    return words;
}

QString EndLine(const QString &line, int status)
{
    return line + QStringLiteral(" (exit status ") + QString::number(status) + u')';
}

void SayToUser(const QString &line) { SayOnStderr("quorvel: " + InUsersWords(line).toStdString()); }

void SayEndToUser(const QString &line, int status) { SayToUser(EndLine(line, status)); }
