#pragma once

#include "platform/not_built.h"

#include <QString>

// The risk check and the web-app generator, started from the main window's hidden panel. UI thread.
// Not written yet: each logs "<name> not built yet" and does nothing else.

inline void BtnRecv1Click()
{
    LogNotBuiltYet("BtnRecv1Click");
}

inline void Button2Click()
{
    LogNotBuiltYet("Button2Click");
}

inline void Button3Click()
{
    LogNotBuiltYet("Button3Click");
}

// The prompt that an SQL script hands over in its column "cmd_ChatGPT"; the answer comes back as tokens.
inline void ChatGPT1(const QString &prompt)
{
    (void)prompt;
    LogNotBuiltYet("ChatGPT1");
}
