// Finding the browser's main window on an X display of the test's own.
#include "cdp/chrome_process.h"
#include "cdp/devtools_names.h"
#include "cdp/devtools_session.h"
#include "tests/cdp/chrome_fixture.h"
#include "tests/support/xvfb.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

// Xlib last: its macros (None, Bool) clash with GoogleTest.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace std::chrono_literals;

namespace {

// The window stays unmapped unless `map` is set, and counts as owned only when `transientFor` is
// nonzero.
Window MakeWindow(Display *dpy, unsigned long pid, bool map, Window transientFor = 0)
{
    const Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 100, 100, 0, 0, 0);
    const Atom pidAtom = XInternAtom(dpy, "_NET_WM_PID", False);
    // Xlib reads format-32 data as an array of longs, whatever the size of long, so `pid` must
    // stay an unsigned long: a 32-bit variable would be read past its end.
    XChangeProperty(dpy, w, pidAtom, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char *>(&pid), 1);
    if (transientFor)
        XSetTransientForHint(dpy, w, transientFor);
    if (map)
        XMapWindow(dpy, w);
    return w;
}

} // namespace

TEST(MainWindow, OnlyAViewableUnownedWindowOfTheProcessCounts)
{
    testsupport::XvfbDisplay xvfb;
    std::string error;
    ASSERT_TRUE(xvfb.Start(&error)) << error;
    Display *dpy = XOpenDisplay(nullptr);
    ASSERT_TRUE(dpy);
    const unsigned long pid = 0x7ffffff0; // no real process owns a window under it
    const Window main = MakeWindow(dpy, pid, false);
    MakeWindow(dpy, pid, false);      // hidden
    MakeWindow(dpy, pid, true, main); // owned (transient), mapped above the others
    MakeWindow(dpy, pid + 1, true);   // another process
    // The lookup isn't handed `dpy`, so requests still buffered on this connection must reach the
    // server first.
    XSync(dpy, False);
    EXPECT_EQ(FindMainWindowOfProcess(pid), 0u) << "only hidden or owned windows";
    XMapWindow(dpy, main);
    XSync(dpy, False);
    // Mapping `main` is the only change since the lookup that gave 0. It was created first, so the
    // transient window still lies above it and must be passed over.
    EXPECT_EQ(FindMainWindowOfProcess(pid), main);
    // This process created the windows, but none names its real pid in _NET_WM_PID.
    EXPECT_EQ(FindMainWindowOfProcess(static_cast<uint32_t>(::getpid())), 0u);
    XCloseDisplay(dpy);
    xvfb.Stop();

    // Without a display nothing is found.
    const char *saved = std::getenv("DISPLAY");
    // Copied because changing the environment may invalidate the pointer getenv returned.
    const std::string keep = saved ? saved : "";
    ::unsetenv("DISPLAY");
    EXPECT_EQ(FindMainWindowOfProcess(pid), 0u);
    if (saved)
        ::setenv("DISPLAY", keep.c_str(), 1);
}

TEST(MainWindow, FoundForAWindowedChromium)
{
    testsupport::XvfbDisplay xvfb;
    std::string error;
    ASSERT_TRUE(xvfb.Start(&error)) << error;
    {
        // The inner scope destroys `chrome` before the session is reset and while the X server
        // object still exists.
        LaunchedChrome chrome(1);
        ASSERT_TRUE(chrome.Start(&error)) << error;
        XWindowId window = 0;
        // The window may appear some time after Start returns, hence the polling.
        EXPECT_TRUE(testsupport::WaitUntil([&] { return (window = FindMainWindowOfProcess(g_ChromePid)) != 0; },
                                           testsupport::kPatience, 100ms))
            << "no window of pid " << g_ChromePid;

        TDevToolsConnection &conn = chrome.connection();
        const QString session = AttachToNewPage(conn);
        EXPECT_TRUE(CloseChromeBrowser(conn, session));
        EXPECT_TRUE(chrome.process()->WaitForExit(testsupport::kPatience)) << "the browser did not end";
        EXPECT_EQ(FindMainWindowOfProcess(static_cast<uint32_t>(chrome.process()->pid())), 0u);
    }
    DevTools().Reset();
}
