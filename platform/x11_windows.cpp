/*
 * Finds a process's main window on the X display and brings a given window to the front. The
 * search lists the top-level windows topmost first, then tests each for process id, transience and
 * visibility, and stops at the first that passes. Each public function opens its own connection
 * and closes it before returning. The two that work on windows also swap in an error handler that
 * ignores failures, under one mutex shared by both, and put the old one back at the end.
 */
#include "platform/x11_windows.h"

#include "platform/program_log.h"

#include <mutex>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

// Windows may vanish between listing and asking; Xlib's default handler would end the program then.
int IgnoreXError(Display *, XErrorEvent *) { return 0; }

// The error handler is process-wide; calls are serialised so that each restores what it found.
std::mutex &HandlerMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Reads a 32-bit-format property as a list of longs (Xlib's representation of format 32).
std::vector<unsigned long> LongProperty(Display *dpy, Window w, Atom property, Atom type)
{
    std::vector<unsigned long> values;
    Atom actualType = 0;
    int actualFormat = 0;
    unsigned long count = 0, after = 0;
    unsigned char *data = nullptr;
    // The length counts 32-bit units, so one call reads at most 1L << 20 = 1,048,576 values. A
    // missing property can still count as Success, with no data or another actual type, so both
    // are checked before the values are used.
    if (XGetWindowProperty(dpy, w, property, 0, 1L << 20, False, type, &actualType, &actualFormat, &count, &after,
                           &data) == Success &&
        data) {
        if (actualType == type && actualFormat == 32) {
            const auto *longs = reinterpret_cast<const unsigned long *>(static_cast<const void *>(data));
            values.assign(longs, longs + count);
        }
        XFree(data);
    }
    return values;
}

// Top-level client windows, topmost first: the window manager's stacking list when it keeps one,
// otherwise the root's children (and, for a reparenting manager without that list, their children).
std::vector<Window> TopLevelWindows(Display *dpy)
{
    const Window root = DefaultRootWindow(dpy);
    const Atom stacking = XInternAtom(dpy, "_NET_CLIENT_LIST_STACKING", False);
    std::vector<unsigned long> listed = LongProperty(dpy, root, stacking, XA_WINDOW);
    std::vector<Window> windows;
    if (!listed.empty()) {
        // The property lists windows bottom to top, so A, B, C is returned as C, B, A.
        for (auto it = listed.rbegin(); it != listed.rend(); ++it)
            windows.push_back(static_cast<Window>(*it));
        return windows;
    }
    Window rootOut = 0, parent = 0;
    Window *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(dpy, root, &rootOut, &parent, &children, &count))
        return windows;
    // XQueryTree also gives bottom to top. Testing before the decrement suits the unsigned index:
    // a count of 3 visits 2, 1, 0, and a count of 0 visits nothing. Each child is followed by its
    // own children, so a frame comes just before the client window inside it.
    for (unsigned int i = count; i-- > 0;) {
        windows.push_back(children[i]);
        Window r2 = 0, p2 = 0;
        Window *inner = nullptr;
        unsigned int innerCount = 0;
        if (XQueryTree(dpy, children[i], &r2, &p2, &inner, &innerCount)) {
            for (unsigned int j = innerCount; j-- > 0;)
                windows.push_back(inner[j]);
            if (inner)
                XFree(inner);
        }
    }
    if (children)
        XFree(children);
    return windows;
}

} // namespace

bool X11DisplayAnswers()
{
    Display *dpy = XOpenDisplay(nullptr);
    if (!dpy)
        return false;
    XCloseDisplay(dpy);
    return true;
}

XWindowId FindViewableTopLevelWindowOfProcess(pid_t pid)
{
    Display *dpy = XOpenDisplay(nullptr);
    if (!dpy)
        return 0;
    std::lock_guard lock(HandlerMutex());
    auto *previous = XSetErrorHandler(IgnoreXError);

    const Atom pidAtom = XInternAtom(dpy, "_NET_WM_PID", False);
    XWindowId found = 0;
    for (Window w : TopLevelWindows(dpy)) {
        const std::vector<unsigned long> owner = LongProperty(dpy, w, pidAtom, XA_CARDINAL);
        // A window without the property gives an empty list, which must be ruled out before
        // owner[0] is read.
        if (owner.empty() || owner[0] != static_cast<unsigned long>(pid))
            continue;
        Window transientFor = 0;
        if (XGetTransientForHint(dpy, w, &transientFor) && transientFor != 0)
            continue;
        XWindowAttributes attrs;
        // IsViewable requires the ancestors to be mapped too, so a mapped client inside an
        // unmapped frame is passed over.
        if (!XGetWindowAttributes(dpy, w, &attrs) || attrs.map_state != IsViewable)
            continue;
        found = w;
        break;
    }

    XSync(dpy, False);
    XSetErrorHandler(previous);
    XCloseDisplay(dpy);
    return found;
}

void ForceForegroundWindow(XWindowId window)
{
    Display *dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        AppendLog(QStringLiteral("ForceForegroundWindow: no X display"));
        return;
    }
    std::lock_guard lock(HandlerMutex());
    auto *previous = XSetErrorHandler(IgnoreXError);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2; // source: a pager, which window managers obey without focus-stealing checks
    event.xclient.data.l[1] = CurrentTime;
    // Sent to the root with the substructure masks because that is where a window manager listens
    // for such requests.
    XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XRaiseWindow(dpy, window);
    XSetInputFocus(dpy, window, RevertToParent, CurrentTime);
    // The requests above don't wait for a reply, so their errors arrive later. XSync collects them
    // while the ignoring handler is still installed; restoring the previous handler first would
    // let a vanished window's error reach it.
    XSync(dpy, False);
    XSetErrorHandler(previous);
    XCloseDisplay(dpy);
}
