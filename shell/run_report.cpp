#include "shell/run_report.h"

#include "platform/own_stderr.h"
#include "platform/program_log.h"

#include <csignal>

int RunExitStatus(bool startFailed, bool runIncomplete, bool outputNotWritten)
{
    if (startFailed)
        return kExitStartFailed;
    if (runIncomplete)
        return kExitRunIncomplete;
    return outputNotWritten ? kExitOutputNotWritten : kExitDone;
}

QString ExitLine(int status, int signal, const QString &reason)
{
    if (signal != 0) {
        const char *name = signal == SIGTERM ? "SIGTERM"
            : signal == SIGINT               ? "SIGINT"
            : signal == SIGHUP               ? "SIGHUP"
                                             : nullptr;
        return QStringLiteral("stopped by signal ") + QString::number(signal) +
            (name ? QStringLiteral(" (") + QLatin1String(name) + u')' : QString());
    }
    QString meaning;
    switch (status) {
    case kExitStartFailed:
        meaning = QStringLiteral("the run could not start");
        break;
    case kExitRunIncomplete:
        meaning = QStringLiteral("not every step ran");
        break;
    case kExitOutputNotWritten:
        meaning = QStringLiteral("an output file was not written");
        break;
    default:
        meaning = QStringLiteral("the program ended");
        break;
    }
    constexpr qsizetype kLongest = 400;
    QString why = reason;
    why.replace(QLatin1String("\r\n"), QLatin1String(" "));
    why.replace(u'\r', u' ');
    why.replace(u'\n', u' ');
    if (why.size() > kLongest)
        why = why.left(kLongest) + QStringLiteral("...");
    return meaning + (why.isEmpty() ? QString() : QStringLiteral(": ") + why) + QStringLiteral(" (exit status ") +
        QString::number(status) + u')';
}

void EchoExitLine(const QString &line) { EchoStartupError(line); }

void ReportStartupError(const QString &line)
{
    AppendLog(line);
    EchoStartupError(line);
}

void EchoStartupError(const QString &line) { SayOnStderr("quorvel: " + line.toStdString()); }
