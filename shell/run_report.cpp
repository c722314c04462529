/*
 * Turns the outcome of a run into an exit status and into one line for the user. RunExitStatus
 * ranks the failures, ExitLine words the status or the signal, and the remaining functions pass
 * finished lines on. ReportStartupError is the one that also writes to the log, so a line already
 * logged goes through EchoStartupError instead.
 */
#include "shell/run_report.h"

#include "platform/program_log.h"
#include "platform/user_line.h"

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
    // A signal decides the wording alone: `reason` is dropped and `status` is only handed on to
    // EndLine.
    if (signal != 0) {
        const char *name = signal == SIGTERM ? "SIGTERM"
            : signal == SIGINT               ? "SIGINT"
            : signal == SIGHUP               ? "SIGHUP"
                                             : nullptr;
        return EndLine(QStringLiteral("stopped by signal ") + QString::number(signal) +
                           (name ? QStringLiteral(", ") + QLatin1String(name) : QString()),
                       status);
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
    // Takes in 0, 1, 2 and 6 as well, which have no wording of their own here.
    default:
        meaning = QStringLiteral("the program ended");
        break;
    }
    constexpr qsizetype kLongest = 400;
    QString why = InUsersWords(reason);
    // The pair goes first; otherwise "a\r\nb" would end up with two blanks instead of one.
    why.replace(QLatin1String("\r\n"), QLatin1String(" "));
    why.replace(u'\r', u' ');
    why.replace(u'\n', u' ');
    if (why.size() > kLongest)
        why = why.left(kLongest) + QStringLiteral("...");
    return EndLine(meaning + (why.isEmpty() ? QString() : QStringLiteral(": ") + why), status);
}

void EchoExitLine(const QString &line) { EchoStartupError(line); }

void ReportStartupError(const QString &line)
{
    AppendLog(line);
    EchoStartupError(line);
}

void EchoStartupError(const QString &line) { SayToUser(line); }
