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

// The path with "/" separators behind "file:///" (an absolute path keeps its own leading slash), unless
// it already starts with "file:///". Nothing is percent-encoded.
QString PdfFileUrl(const QString &path);
