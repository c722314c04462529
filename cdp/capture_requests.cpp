/*
 * Carries each page capture from request to outcome through g_PendingCaptures, whose order is the
 * order of sending. At most one capture of a kind is on its way; the others wait in the list until
 * it is answered, fails or expires. One single-shot timer watches the sent capture whose bound
 * comes first. The functions here that change the list end in CapturesChanged, which sets the
 * connection hold and that timer anew.
 */
#include "cdp/capture_requests.h"

#include "cdp/cdp_commands.h"
#include "cdp/devtools_abort.h"
#include "cdp/devtools_names.h"
#include "cdp/devtools_session.h"
#include "platform/program_log.h"
#include "platform/run_outcome.h"
#include "platform/ui_thread.h"

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Only reports: callers take the capture off the list themselves.
void FailCapture(const PendingCapture &capture, const QString &why)
{
    const QString line =
        QString::fromLatin1(CaptureTextsOf(capture.kind).notMade) + capture.path + QStringLiteral(": ") + why;
    AppendLog(line);
    NoteOutputNotWritten(line);
}

// Empty while the document that asked for `capture` is the one the page shows.
QString PageGone(const PendingCapture &capture)
{
    if (capture.document == DevTools().Ui.Page.Documents)
        return QString();
    return QStringLiteral("the page that asked for it has gone");
}

void ExpireOverdueCaptures();

// Looks at the captures on their way again when the first of them reaches its bound.
void WatchCaptures()
{
    std::vector<PendingCapture> &pending = g_PendingCaptures;
    QPointer<QTimer> &watch = DevTools().Ui.CaptureWatch;
    // Sent captures order before waiting ones, and the earliest sent comes first, so an unsent
    // `first` means that none is on its way.
    const auto first = std::min_element(pending.begin(), pending.end(), [](const auto &a, const auto &b) {
        return a.sent != b.sent ? a.sent : a.sentAt < b.sentAt;
    });
    if (first == pending.end() || !first->sent) {
        if (watch)
            watch->stop();
        return;
    }
    if (!watch) {
        QCoreApplication *app = QCoreApplication::instance();
        if (!app)
            return;
        // The application owns the timer; the QPointer turns null when it is destroyed.
        watch = new QTimer(app);
        watch->setSingleShot(true);
        QObject::connect(watch.data(), &QTimer::timeout, [] { ExpireOverdueCaptures(); });
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(first->sentAt + CDPReplyLimit() - Clock::now());
    // The cast drops fractions, so 1 ms is added: with 2.6 ms left the timer gets 3 ms, not 2. A
    // bound already past gives 0. If the timer still fires early, ExpireOverdueCaptures finds
    // nothing overdue and starts it again.
    watch->start(static_cast<int>(std::clamp<qint64>(left.count() + 1, 0, std::numeric_limits<int>::max())));
}

// A capture the browser has not answered within its bound fails now, its reply is dropped should it still
// come, and the next of its kind goes out: one the browser never answers holds up no other.
void ExpireOverdueCaptures()
{
    std::vector<PendingCapture> &pending = g_PendingCaptures;
    const auto now = Clock::now();
    std::vector<PendingCapture> overdue;
    std::erase_if(pending, [&](const PendingCapture &capture) {
        if (!capture.sent || capture.sentAt + CDPReplyLimit() > now)
            return false;
        overdue.push_back(capture);
        return true;
    });
    for (const PendingCapture &capture : overdue) {
        MarkCDPReplyLate(capture.requestId);
        FailCapture(capture,
                    QStringLiteral("no answer within ") + QString::number(CDPReplyLimit().count()) +
                        QStringLiteral(" ms"));
    }
    // Both kinds are tried, since either may have lost its sent capture; a kind that still has one
    // on its way is left as it is.
    for (const PendingCapture::Kind kind : {PendingCapture::Pdf, PendingCapture::Png})
        SendWaitingCaptures(kind);
    CapturesChanged();
}

} // namespace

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
    // Each turn ends the loop or removes one entry. With three PDFs waiting, the first from a page
    // now gone, the first is failed, the second is sent and the third stays.
    for (;;) {
        if (std::any_of(pending.begin(), pending.end(),
                        [&](const PendingCapture &capture) { return ofKind(capture) && capture.sent; }))
            break;
        const auto next = std::find_if(pending.begin(), pending.end(), ofKind);
        if (next == pending.end())
            break;
        QString why = PageGone(*next);
        if (why.isEmpty()) {
            // When the send throws, the entry is erased below, so none stays marked as sent
            // without having gone out.
            next->sent = true;
            next->sentAt = Clock::now();
            try {
                CDP_Send(g_CDPConn, next->command);
                break;
            } catch (const std::exception &e) {
                // No reply will come for a request that did not go out.
                why = QString::fromUtf8(e.what());
            }
        }
        // Copied first, because the erase invalidates `next`.
        const PendingCapture failed = *next;
        pending.erase(next);
        FailCapture(failed, why);
    }
    CapturesChanged();
}

bool RefuseCaptureOfAnotherPage(const PendingCapture &capture)
{
    AssertUiThread("RefuseCaptureOfAnotherPage");
    const QString why = PageGone(capture);
    if (why.isEmpty())
        return false;
    FailCapture(capture, why);
    return true;
}

void FailPendingCaptures(const QString &why)
{
    AssertUiThread("FailPendingCaptures");
    // The list is emptied before anything is reported, and the loop runs over the old entries.
    for (const PendingCapture &capture : std::exchange(g_PendingCaptures, {})) {
        if (capture.sent)
            MarkCDPReplyLate(capture.requestId);
        FailCapture(capture, why);
    }
    CapturesChanged();
}

void CapturesChanged()
{
    AssertUiThread("CapturesChanged");
    // Waiting captures keep the hold too, while the timer runs only for sent ones.
    HoldConnectionForCaptures(!g_PendingCaptures.empty());
    WatchCaptures();
}
