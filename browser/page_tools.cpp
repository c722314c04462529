/*
 * Ends a run in a fixed order: close the page target, end the launched browser, stop the reader,
 * close the connection and then ask the main window to close. The first two steps are skipped when
 * there is no socket.
 */
#include "browser/page_tools.h"

#include "cdp/cdp_commands.h"
#include "cdp/cdp_ids.h"
#include "cdp/cdp_reader_thread.h"
#include "cdp/cdp_session.h"
#include "cdp/chrome_process.h"
#include "cdp/window_messages.h"
#include "platform/program_log.h"

#include <QMetaObject>

void CloseBrowserAndExit()
{
    try {
        AppendLog(QStringLiteral("CloseBrowserAndExit - begin"));
        if (g_CDPConn.WebSocket) {
            const QString message = "{\"id\":" + QString::number(NextCDPCmdId()) +
                                    ",\"method\":\"Target.closeTarget\",\"params\":{\"targetId\":\"" + g_TargetId +
                                    "\"}}";
            // Must go out before WS_Close below. The reply is not awaited here.
            CDP_Send(g_CDPConn, message);
            AppendLog(QStringLiteral("CloseBrowserAndExit - send: ") + message);
            // The window's own close sends Browser.close only while the connection is open; it is closed
            // below, so the browser this run launched is ended here.
            CloseChromeBrowser(g_CDPConn, StrGSession1);
        }
        // The reader is stopped first, so that the connection is not closed while it still reads
        // from it.
        StopCDPReaderThread();
        WS_Close(g_CDPConn);
        AppendLog(QStringLiteral("CloseBrowserAndExit - WS closed"));
        // Queued, so the window closes from its event loop and not inside this call. Without a
        // window nothing is posted.
        if (QObject *window = MainWindowReceiver())
            QMetaObject::invokeMethod(window, "close", Qt::QueuedConnection);
    } catch (const std::exception &e) {
        AppendLog(QStringLiteral("CloseBrowserAndExit EX: ") + QString::fromUtf8(e.what()));
    } catch (...) {
        AppendLog(QStringLiteral("CloseBrowserAndExit EX: unknown"));
    }
}
