#pragma once

#include <QString>

// The browser's built-in PDF viewer as a DevTools target: finding its frame, a session to it and the
// script that reads the shown document's text through the viewer's own controller. UI thread; every
// command waits with CDP_SendAndWait, so events are processed meanwhile. Send failures are thrown.

// The viewer frames' address prefix: the viewer extension's origin.
inline constexpr const char *kPdfViewerOrigin = "chrome-extension://mhjfbmdgcfjbbpaeojofohoefgiehjai/";

// The first "iframe" target of the viewer in a Target.getTargets reply; empty when there is none. Logs
// "FindPdfViewerTargetId: not found" only when the reply had a target list.
QString PdfViewerTargetOf(const QString &reply);

QString FindPdfViewerTargetId();
QString AttachPdfViewerTarget();
bool WaitForPdfViewerTarget(int timeoutMs);
QString CDP_Eval(const QString &sessionId, const QString &expression, int timeoutMs);
QString PdfViewerTextScript();
QString GetPdfTextViaViewerController(const QString &sessionId, int timeoutMs);

// Waits until the viewer in the session has loaded its document far enough to be read (its element,
// controller and plugin exist), while the browser runs, at most CDPReplyLimit(): the frame is listed
// before the viewer inside it has loaded, which on a busy machine takes a while, and the text script's
// own time limit is for the reading alone. True when it is ready; false (the script then reports what
// is missing) when not.
bool AwaitPdfViewerReady(const QString &sessionId);

// The path with "/" separators behind "file:///" (an absolute path keeps its own leading slash), unless
// it already starts with "file:///". Nothing is percent-encoded.
QString PdfFileUrl(const QString &path);
