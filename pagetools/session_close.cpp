#include "pagetools/page_tools.h"

#include "cdp/capture_requests.h"
#include "cdp/cdp_commands.h"
#include "cdp/cdp_ids.h"
#include "cdp/cdp_params.h"
#include "cdp/cdp_reader_thread.h"
#include "cdp/cdp_session.h"
#include "cdp/chrome_process.h"
#include "cdp/devtools_abort.h"
#include "cdp/devtools_names.h"
#include "cdp/devtools_session.h"
#include "cdp/ws_transport.h"
#include "platform/program_end.h"
#include "platform/program_log.h"
#include "platform/run_outcome.h"
#include "platform/ui_thread.h"
#include "platform/window_messages.h"
#include "platform/x11_windows.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>

namespace {

// The launched browser's main window as the last ShowDevTools found it; 0 when none. UI thread.
XWindowId hChromeWnd = 0;

struct DisplayCloser {
    void operator()(Display *display) const { XCloseDisplay(display); }
};

// F12 down and up through XTest; the number of events the server accepted. Without a display: 0.
int SendF12()
{
    std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
    if (!display) {
        AppendLog(QStringLiteral("ShowDevTools: no X display, no key sent"));
        return 0;
    }
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display.get(), &event, &error, &major, &minor))
        return 0;
    const KeyCode key = XKeysymToKeycode(display.get(), XK_F12);
    if (key == 0)
        return 0;
    int sent = 0;
    sent += XTestFakeKeyEvent(display.get(), key, True, CurrentTime) ? 1 : 0;
    sent += XTestFakeKeyEvent(display.get(), key, False, CurrentTime) ? 1 : 0;
    XSync(display.get(), False);
    return sent;
}

} // namespace

void FinishPendingCaptures(const QString &who)
{
    AssertUiThread("FinishPendingCaptures");
    if (g_PendingCaptures.empty())
        return;
    const QString prefix = who + QStringLiteral(" - ");
    // A stop request that came while they were on their way left the connection open for them.
    if (DevToolsAborted())
        AppendLog(prefix + QStringLiteral("a stop request came; the captures on their way are waited for first"));
    const bool canCome = g_CDPConn.Channel && CDPReaderRunning();
    CaptureWaitEnd end = CaptureWaitEnd::NoConnection;
    if (canCome) {
        AppendLog(prefix + QStringLiteral("waiting for a capture"));
        const StopRequestDeferral stopRequest;
        end = WaitForPendingCaptures(CDPReplyLimit(), true);
    }
    // A browser lost meanwhile is also the run's loss (OnBrowserLost), which decides the status.
    const bool lost = end == CaptureWaitEnd::BrowserLost || CDPReaderEnded() || DevTools().Ui.Session.BrowserLost;
    const QString limit = QString::number(CDPReplyLimit().count()) + QStringLiteral(" ms");
    const bool crashed = end == CaptureWaitEnd::PageCrashed || DevTools().Ui.Page.Crashed;
    for (const PendingCapture &capture : std::exchange(g_PendingCaptures, {})) {
        const QString why = lost ? QStringLiteral("browser connection lost before it came")
            : crashed            ? QStringLiteral("the page has crashed")
            : !canCome           ? QStringLiteral("no connection to the browser")
            : capture.sent       ? QStringLiteral("no answer within ") + limit
                                 : QStringLiteral("its turn did not come within ") + limit;
        const QString line = QStringLiteral("the capture ") + capture.path + QStringLiteral(" was not written: ") + why;
        AppendLog(prefix + line);
        NoteOutputNotWritten(line);
    }
    CapturesChanged();
}

void CloseBrowserAndExit()
{
    AssertUiThread("CloseBrowserAndExit");
    // The program's end begins here: the browser's close, then the window's.
    NoteProgramEndBegun();
    try {
        AppendLog(QStringLiteral("Quit"));
        AppendLog(QStringLiteral("CloseBrowserAndExit - begin"));
        FinishPendingCaptures(QStringLiteral("CloseBrowserAndExit"));
        if (g_CDPConn.Channel) {
            const int id = NextCloseTargetId();
            const QString message = BrowserCommandText(id, QStringLiteral("Target.closeTarget"),
                                                       CDPParams().Add("targetId", g_TargetId).Text());
            AppendLog(QStringLiteral("CloseBrowserAndExit - send: ") + message);
            // Not awaited: the connection goes down right after the send.
            CDP_Send(g_CDPConn, message);
            // The window's own close sends Browser.close only while the connection is open; it is closed
            // below, so the browser this run launched is ended here, or it would outlive the program.
            CloseChromeBrowser(g_CDPConn, StrGSession1);
        }
        // The reader must be gone before the connection it receives on is closed.
        StopCDPReaderThread();
        WS_Close(g_CDPConn);
        AppendLog(QStringLiteral("CloseBrowserAndExit - WS closed"));
    } catch (const std::exception &e) {
        AppendLog(QStringLiteral("CloseBrowserAndExit EX: ") + QString::fromUtf8(e.what()));
    } catch (...) {
        AppendLog(QStringLiteral("CloseBrowserAndExit EX: unknown"));
    }
    // The application closes in every case, after the current message has been handled.
    PostToMainWindow(WM_APP_CLOSE);
}

void ShowDevTools()
{
    AssertUiThread("ShowDevTools");
    try {
        AppendLog(QStringLiteral("ShowDevTools(F12)"));
        if (g_ChromePid == 0)
            return;
        hChromeWnd = FindMainWindowOfProcess(g_ChromePid);
        if (hChromeWnd == 0)
            return;
        ForceForegroundWindow(hChromeWnd);
        const int sent = SendF12();
        AppendLog(QStringLiteral("ShowDevTools - SendInput sent=") + QString::number(sent));
    } catch (const std::exception &e) {
        AppendLog(QStringLiteral("ShowDevTools EX: ") + QString::fromUtf8(e.what()));
    }
}
