#include "platform/x11_window.h"

#include "platform/program_log.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>

namespace {

int IgnoreXErrors(Display *, XErrorEvent *)
{
    return 0;
}

} // namespace

void ForceForegroundWindow(unsigned long window)
{
    const char *name = std::getenv("DISPLAY");
    Display *display = (name && *name) ? XOpenDisplay(name) : nullptr;
    if (!display) {
        AppendLog(QStringLiteral("ForceForegroundWindow: no X display"));
        return;
    }
    // A window that has gone away makes the calls below fail; the failure is of no interest.
    XErrorHandler previous = XSetErrorHandler(IgnoreXErrors);
    const Window root = DefaultRootWindow(display);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2; // source: a pager, which window managers obey without focus-stealing checks
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XRaiseWindow(display, window);
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XSync(display, False);
    XSetErrorHandler(previous);
    XCloseDisplay(display);
}
