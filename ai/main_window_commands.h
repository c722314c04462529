#pragma once

#include "platform/not_built.h"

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
