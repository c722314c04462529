#pragma once

#include "platform/not_built.h"

#include <QString>

// The risk check and the web-app generator, started from the main window's hidden panel, and the
// SQL-driven prompt. UI thread.

// The risk-check command: checks output/text.txt (the last loaded page's text) after a Yes/No question,
// keeps a stamped copy and the answer in output/, deletes text.txt, clears StepBusy and posts
// WM_APP_ADVANCE. Throws std::runtime_error when the copy or the delete fails (after clearing StepBusy,
// posting WM_APP_ADVANCE and restoring the controls).
void BtnRecv1Click();

// The prompt that an SQL script hands over in its column "cmd_ChatGPT"; the answer comes back as tokens.
// 1 when the call failed before its request, else 0. Never throws.
int ChatGPT1(const QString &prompt);

// Not written yet: each logs "<name> not built yet" and does nothing else.

inline void Button2Click()
{
    LogNotBuiltYet("Button2Click");
}

inline void Button3Click()
{
    LogNotBuiltYet("Button3Click");
}
