#pragma once

#include "platform/not_built.h"

class QTableWidget;

// The network-request grid of the main window. UI thread.
// Not written yet: each logs "<name> not built yet" and changes nothing.

inline void ResetNetworkGrid(QTableWidget *grid)
{
    (void)grid;
    LogNotBuiltYet("ResetNetworkGrid");
}

inline void InitNetworkGrid(QTableWidget *grid)
{
    (void)grid;
    LogNotBuiltYet("InitNetworkGrid");
}
