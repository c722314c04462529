#pragma once

#include "cdp/pending_capture.h"

// The captures asked of the browser (g_PendingCaptures): their log lines, and how they go out. UI thread.

// The log lines of a capture's kind: saved, its file not written, and no capture made by the browser.
struct CaptureTexts {
    const char *saved;
    const char *saveFailed;
    const char *notMade;
};
CaptureTexts CaptureTextsOf(PendingCapture::Kind kind);

// Sends the oldest capture of `kind` that is waiting, unless one of its kind is on its way. One whose send
// fails will never be answered: it is taken off, logged ("PDF not saved: " + path + ": " + why) and noted
// as an output not written, and the next is tried. UI thread.
void SendWaitingCaptures(PendingCapture::Kind kind);
