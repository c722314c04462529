#pragma once

#include "platform/not_built.h"

#include <QString>

// One step of the command script.
struct TCommandItem {
    int Kind = 0;    // 0 URL, 1 sleep, 2 include, 5 JavaScript line
    QString Text;    // the URL, the include file name or the JavaScript line
    int Value = 0;   // milliseconds of a sleep step
};

// The command script and its runner, driven by the main window. UI thread.
// Not written yet: each logs "<name> not built yet" and does nothing else.

// Loads `path` (cmd.txt) as the command list; runs nothing and raises nothing.
inline void LoadCmdFile(const QString &path)
{
    (void)path;
    LogNotBuiltYet("LoadCmdFile");
}

// Runs the next step of the command script (WM_APP_ADVANCE).
inline void Advance()
{
    LogNotBuiltYet("Advance");
}

// The OnTimer handlers of RunnerTimer (pause step) and WaitTimer (step time limit).
inline void RunnerTimerTimer()
{
    LogNotBuiltYet("RunnerTimerTimer");
}

inline void WaitTimerTimer()
{
    LogNotBuiltYet("WaitTimerTimer");
}
