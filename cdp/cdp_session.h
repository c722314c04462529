#pragma once

#include "platform/not_built.h"

#include <chrono>

// The DevTools session as the main window drives it. UI thread.
// Not written yet: each logs "<name> not built yet" and gives its neutral result.

// Starts the external browser and the DevTools session once (WM_APP_INIT_CDP); true when the session is up.
inline bool InitCDPOnce()
{
    LogNotBuiltYet("InitCDPOnce");
    return false;
}

// Sends Browser.close when a session exists; false when nothing was sent.
inline bool CloseChromeBrowser()
{
    LogNotBuiltYet("CloseChromeBrowser");
    return false;
}

// Ends the reader thread, waiting at most `bound`; true when no reader thread is left.
inline bool StopCDPReaderThread(std::chrono::milliseconds bound)
{
    (void)bound;
    LogNotBuiltYet("StopCDPReaderThread");
    return true;
}

// Closes the DevTools WebSocket and every handle of the connection; never raises.
inline void CloseCDPConnection()
{
    LogNotBuiltYet("CloseCDPConnection");
}
