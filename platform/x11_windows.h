#pragma once

#include <sys/types.h>

// Window search on the X display of the session (DISPLAY). Without a display nothing is found.
// Opens a display connection of its own for each call; any thread, one call at a time.

// An X window id; 0 means none.
using XWindowId = unsigned long;

// The first top-level window, topmost first, whose _NET_WM_PID is `pid`, that is viewable and is not
// transient for another window. 0 when there is none or no display can be opened.
XWindowId FindViewableTopLevelWindowOfProcess(pid_t pid);

// Brings the top-level window `window` to the front and gives it the input focus: asks the window manager
// through _NET_ACTIVE_WINDOW, then raises the window and sets the focus directly. Failures are ignored;
// without a display it logs and does nothing.
void ForceForegroundWindow(XWindowId window);

// True when the X display that DISPLAY names takes a connection now, as the windows' own connection will
// need it to (a display nobody serves, or one that refuses this account, gives false). Says nothing.
// Waits as long as the server takes to answer: a server that accepts and never answers holds it for ever,
// so the start asks it where the wait can be abandoned (AbandonableQuestion).
bool X11DisplayAnswers();
