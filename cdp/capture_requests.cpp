#include "cdp/capture_requests.h"

#include "cdp/cdp_commands.h"
#include "cdp/devtools_names.h"
#include "cdp/devtools_session.h"
#include "platform/program_log.h"
#include "platform/run_outcome.h"
#include "platform/ui_thread.h"

#include <algorithm>
#include <exception>
#include <vector>

CaptureTexts CaptureTextsOf(PendingCapture::Kind kind)
{
    if (kind == PendingCapture::Pdf)
        return {"PDF saved: ", "printBackground save failed: ", "PDF not saved: "};
    return {"PNG saved: ", "captureScreenshot save failed: ", "PNG not saved: "};
}

void SendWaitingCaptures(PendingCapture::Kind kind)
{
    AssertUiThread("SendWaitingCaptures");
    std::vector<PendingCapture> &pending = g_PendingCaptures;
    const auto ofKind = [kind](const PendingCapture &capture) { return capture.kind == kind; };
    for (;;) {
        if (std::any_of(pending.begin(), pending.end(),
                        [&](const PendingCapture &capture) { return ofKind(capture) && capture.sent; }))
            return;
        const auto next = std::find_if(pending.begin(), pending.end(), ofKind);
        if (next == pending.end())
            return;
        next->sent = true;
        const int id = next->requestId;
        try {
            CDP_Send(g_CDPConn, next->command);
            return;
        } catch (const std::exception &e) {
            // No reply will come for a request that did not go out.
            const auto failed = std::find_if(pending.begin(), pending.end(),
                                             [id](const PendingCapture &capture) { return capture.requestId == id; });
            const QString line = QString::fromLatin1(CaptureTextsOf(kind).notMade) + failed->path +
                QStringLiteral(": ") + QString::fromUtf8(e.what());
            pending.erase(failed);
            AppendLog(line);
            NoteOutputNotWritten(line);
        }
    }
}
