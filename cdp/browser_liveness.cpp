/*
 * Judges the launched browser by its process handle: one function lets a wait end early, the other
 * turns a stopped or ended process into a closed connection. Without a handle, neither takes the
 * browser for lost.
 */
#include "cdp/browser_liveness.h"

#include "cdp/devtools_abort.h"
#include "cdp/devtools_names.h"
#include "cdp/devtools_session.h"
#include "cdp/ws_transport.h"
#include "platform/child_process.h"
#include "platform/program_log.h"
#include "platform/ui_thread.h"

bool BrowserCannotAnswer()
{
    AssertUiThread("BrowserCannotAnswer");
    if (DevToolsAborted())
        return true;
    const std::shared_ptr<ChildProcess> &browser = DevTools().Ui.Session.hChromeProcess;
    return browser && (browser->Stopped() || !browser->Running());
}

void CheckBrowserAfterSilence()
{
    AssertUiThread("CheckBrowserAfterSilence");
    const std::shared_ptr<ChildProcess> &browser = DevTools().Ui.Session.hChromeProcess;
    if (!browser || !g_CDPConn.Channel || !CDPReaderRunning())
        return;
    // Read once, so that the test and the word in the log line agree.
    const bool stopped = browser->Stopped();
    if (!stopped && browser->Running())
        return;
    AppendLog(QStringLiteral("CDP: the browser is ") + (stopped ? "stopped" : "gone") + ", the connection is given up");
    WS_Shutdown(g_CDPConn);
}
