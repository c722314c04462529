#pragma once

#include <QString>

// Page tools of the DevTools-controlled browser that the command runner and the page bridge call.
// UI thread only.

// Ends the run: closes the page target and the browser the session launched, stops the reader, closes
// the DevTools connection and asks the main window to close (FormClose and the end of the program
// follow). Failures are logged "CloseBrowserAndExit EX: " + message.
void CloseBrowserAndExit();
