#pragma once

#include "platform/not_built.h"

#include <QString>

#include <cstdint>

// The main window's own handling of WM_APP_STEP_DONE and WM_CDPMSG (the DevTools messages that the
// reader thread posts). UI thread.
// Not written yet: each logs "<name> not built yet" and drops the message.

inline void OnStepDoneMessage()
{
    LogNotBuiltYet("WndProc:WM_APP_STEP_DONE");
}

// `wParam` 1: the reader thread ended on an error; otherwise `text` is one DevTools message.
inline void OnCDPMessage(std::uintptr_t wParam, const QString &text)
{
    (void)wParam;
    (void)text;
    LogNotBuiltYet("WndProc:WM_CDPMSG");
}
