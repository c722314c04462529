#include "shell/run_report.h"

#include "platform/program_log.h"

#include <cstdio>

int RunExitStatus(bool startFailed, bool runIncomplete, bool outputNotWritten)
{
    if (startFailed)
        return kExitStartFailed;
    if (runIncomplete)
        return kExitRunIncomplete;
    return outputNotWritten ? kExitOutputNotWritten : kExitDone;
}

void ReportStartupError(const QString &line)
{
    AppendLog(line);
    EchoStartupError(line);
}

void EchoStartupError(const QString &line)
{
    std::fprintf(stderr, "quorvel: %s\n", line.toUtf8().constData());
    std::fflush(stderr);
}
