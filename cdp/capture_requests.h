#pragma once

#include "cdp/pending_capture.h"

#include <QString>

// The captures asked of the browser (g_PendingCaptures): their log lines, how they go out, and what ends
// one that will not be written. UI thread.

// The log lines of a capture's kind: saved, its file not written, and no capture made by the browser.
struct CaptureTexts {
    const char *saved;
    const char *saveFailed;
    const char *notMade;
};
CaptureTexts CaptureTextsOf(PendingCapture::Kind kind);

// Sends the oldest capture of `kind` that is waiting, unless one of its kind is on its way. One whose page
// has gone (its main frame committed another document since it was asked) is not sent: the browser would
// capture another page. That one, and one whose send fails (it will never be answered), is taken off,
// logged ("PDF not saved: " + path + ": " + why) and noted as an output not written, and the next is tried.
// Each one sent is answered within ReplyTimeout of its send or fails then ("…: no answer within N ms"),
// and the next of its kind goes out. UI thread.
void SendWaitingCaptures(PendingCapture::Kind kind);

// For the reply to `capture`, already taken off the list: true when the page that asked for it has gone
// since (what the browser made is of another page), which is then logged and noted as not written.
bool RefuseCaptureOfAnotherPage(const PendingCapture &capture);

// Takes off every capture still pending, each logged `notMade` + path + ": " + why and noted as an output
// not written. UI thread.
void FailPendingCaptures(const QString &why);

// To be called after g_PendingCaptures changed other than through the functions above: keeps the
// connection held for captures on their way against a stop request, and the watch of their bound.
void CapturesChanged();
