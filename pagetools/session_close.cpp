#include "pagetools/page_tools.h"

#include "cdp/cdp_commands.h"
#include "cdp/cdp_ids.h"
#include "cdp/cdp_reader_thread.h"
#include "cdp/cdp_session.h"
#include "cdp/chrome_process.h"
#include "cdp/devtools_names.h"
#include "cdp/devtools_session.h"
#include "cdp/ws_transport.h"
#include "platform/program_end.h"
#include "platform/program_log.h"
#include "platform/run_outcome.h"
#include "platform/text_helpers.h"
#include "platform/ui_thread.h"
#include "platform/window_messages.h"
#include "platform/x11_windows.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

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

// A capture that a page asked for just before the end (its SaveToPDF answered before the file came) is
// written before the session closes: its reply is waited for as any answer is.
void FinishPendingCaptures()
{
    const int pdf = g_PdfRequestId;
    const int png = g_PngRequestId;
    if ((pdf == 0 && png == 0) || !CDPReaderRunning())
        return;
    AppendLog(QStringLiteral("CloseBrowserAndExit - waiting for a capture"));
    const auto open = [&] { return (pdf != 0 && g_PdfRequestId == pdf) || (png != 0 && g_PngRequestId == png); };
    // A reply that was not written (its save failed) leaves its capture pending: once every reply has come,
    // one more round of events has handled it.
    bool replied = false;
    WaitHandlingEvents(
        [&] {
            // The reader releases every waiter before it posts the browser's loss: that post is taken
            // here, so that the loss (not only the missing file) decides the run's status.
            if (CDPReaderEnded())
                return DevTools().Ui.Session.BrowserLost;
            if (!open() || replied)
                return true;
            replied = !(pdf != 0 && IsCDPIdReserved(pdf)) && !(png != 0 && IsCDPIdReserved(png));
            return false;
        },
        CDPReplyLimit());
    // A capture the close waited for and never got is an output the run did not write; a browser lost
    // meanwhile is also the run's loss (OnBrowserLost), which decides the status.
    // (One whose answer came but could not be saved has said so already.)
    const bool lost = CDPReaderEnded() || DevTools().Ui.Session.BrowserLost;
    const QString why = lost
        ? QStringLiteral("browser connection lost before it came")
        : QStringLiteral("no answer within ") + QString::number(CDPReplyLimit().count()) + QStringLiteral(" ms");
    const std::pair<int, const QString &> captures[] = {{pdf, g_PdfPath}, {png, g_PngPath}};
    for (const auto &[id, path] : captures) {
        const bool missing = id != 0 && (id == pdf ? g_PdfRequestId : g_PngRequestId) == id;
        if (!missing || (!lost && !IsCDPIdReserved(id)))
            continue;
        const QString line = QStringLiteral("the capture ") + path + QStringLiteral(" was not written: ") + why;
        AppendLog(QStringLiteral("CloseBrowserAndExit - ") + line);
        NoteOutputNotWritten(line);
    }
}

} // namespace

void CloseBrowserAndExit()
{
    AssertUiThread("CloseBrowserAndExit");
    // The program's end begins here: the browser's close, then the window's.
    NoteProgramEndBegun();
    try {
        AppendLog(QStringLiteral("Quit"));
        AppendLog(QStringLiteral("CloseBrowserAndExit - begin"));
        if (g_CDPConn.Channel)
            FinishPendingCaptures();
        if (g_CDPConn.Channel) {
            const int id = NextCloseTargetId();
            const QString message =
                BrowserCommandText(id, QStringLiteral("Target.closeTarget"),
                                   QStringLiteral("{\"targetId\":") + JsonStringLiteral(g_TargetId) + u'}');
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
