#pragma once

#include "platform/not_built.h"

#include <QString>

// The risk check, started from the main window's hidden panel (the web-app generator's command is in
// ai/webapp_command.h), and the SQL-driven prompt. UI thread.
// Not written yet: each logs "<name> not built yet" and does nothing else.

inline void BtnRecv1Click()
{
    LogNotBuiltYet("BtnRecv1Click");
}

// The prompt that an SQL script hands over in its column "cmd_ChatGPT"; the answer comes back as tokens.
inline void ChatGPT1(const QString &prompt)
{
    (void)prompt;
    LogNotBuiltYet("ChatGPT1");
}
