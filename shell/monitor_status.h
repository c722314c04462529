#pragma once

#include <QDateTime>
#include <QString>

// State of the mail monitor's status line. Only the UI thread touches it: the main window's construction
// sets it up, Timer2Timer updates the times; it lives for the process. Nothing switches the monitor on.
extern bool g_MonitorActive;
extern QString g_MonitorLastResult;
extern QDateTime g_MonitorLastRun; // invalid: none
extern QDateTime g_MonitorNextRun; // invalid: none

// The status line for the current monitor state.
QString MonitorStatusText();
