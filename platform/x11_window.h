#pragma once

// Window activation through Xlib and the window manager's EWMH protocol. Without an X display
// (offscreen, Wayland-only) the functions log and do nothing. UI thread.

// Brings the top-level X window `window` to the front and gives it the input focus: asks the window
// manager through _NET_ACTIVE_WINDOW, then raises it and sets the focus directly. Failures are ignored.
void ForceForegroundWindow(unsigned long window);
