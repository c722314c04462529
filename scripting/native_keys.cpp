/*
 * Plays the steps in order over an X connection opened for this call, flushing after each so that
 * its event is sent before the pause; the calling thread is blocked throughout.
 */
#include "scripting/native_keys.h"

#include "platform/program_log.h"
#include "platform/ui_thread.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <thread>

void SendNativeKeys(const std::vector<NativeKeyStep> &steps)
{
    AssertUiThread("SendNativeKeys");
    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        AppendLog(QStringLiteral("ExecuteNative: no display, key presses not sent"));
        return;
    }
    for (const NativeKeyStep &step : steps) {
        // Zero means no key carries this keysym: the event is skipped, its pause still kept.
        const KeyCode code = XKeysymToKeycode(display, step.KeySym);
        if (code != 0)
            XTestFakeKeyEvent(display, code, step.Press ? True : False, CurrentTime);
        XFlush(display);
        if (step.PauseMsAfter > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(step.PauseMsAfter));
    }
    XCloseDisplay(display);
}
