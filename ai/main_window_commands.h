#pragma once

#include "platform/not_built.h"

// The risk check, started from the main window's hidden panel (the web-app generator's command is in
// ai/webapp_command.h). UI thread.
// Not written yet: each logs "<name> not built yet" and does nothing else.

inline void BtnRecv1Click()
{
    LogNotBuiltYet("BtnRecv1Click");
}
