#pragma once

#include "cdp/ws_transport.h"

#include <QString>

#include <chrono>

// JavaScript evaluation in the attached page and the page snapshot. UI thread.

// The current page: location.href, document.title, the outer HTML and the body's visible text.
struct TPageSnapshot {
    QString Url;
    QString Title;
    QString Html;
    QString Text;
};

// Longest wait for an evaluation's reply.
inline constexpr std::chrono::milliseconds kEvalJSTimeout{30000};

// Evaluates `expression` (awaiting a promise, returning by value) in the page's default context and
// gives the value as text: a string's characters, a number as written, "true"/"false", empty for null,
// "[object]" for anything else; empty when the reply has another shape or the connection ended first.
// Throws "JS exception: " + reply when the page threw, "EvalJS timeout: ..." when no reply came within
// kEvalJSTimeout, and send failures. Only the reply with its own id is taken. A `contextId` other than 0
// names the execution context instead; a context that has gone since is the browser's error, thrown.
QString EvalJS(TWsConnection &conn, const QString &sessionId, const QString &expression, int contextId = 0);
// The same; kept for the callers that name it.
QString EvalJSWaitId(TWsConnection &conn, const QString &sessionId, const QString &expression);

// The Runtime.evaluate text for id `id`, exactly as sent ("contextId" only when it is not 0).
QString BuildEvalJSMessage(int id, const QString &sessionId, const QString &expression, int contextId = 0);

// The value text of an evaluation reply (see EvalJS); throws "JS exception: " + reply.
QString EvalJSResultText(const QString &reply);

// Address, title, HTML and text of the page on g_CDPConn / StrGSession1. A failure is logged and ends
// the snapshot with the fields read so far.
TPageSnapshot CaptureCurrentPageSnapshot();
