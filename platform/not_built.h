#pragma once

#include "platform/program_log.h"

#include <QString>

// A service whose module has not been written yet logs this one line and gives its neutral result.
inline void LogNotBuiltYet(const char *name)
{
    AppendLog(QString::fromUtf8(name) + QStringLiteral(" not built yet"));
}
