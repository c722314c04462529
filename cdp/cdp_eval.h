#pragma once

#include "cdp/devtools_connection.h"

#include <QString>

#include <functional>

// JavaScript evaluation in the attached page and the page snapshot. UI thread.

// The current page: location.href, document.title, the outer HTML and the body's visible text.
struct TPageSnapshot {
    QString Url;
    QString Title;
    QString Html;
    QString Text;
};

// Evaluates `expression` (awaiting a promise, returning by value) in the page's default context and
// gives the value as text: a string's characters, a number as written, "true"/"false", empty for null,
// "[object]" for anything else; empty when the reply has another shape. Throws "JS exception: " + reply
// when the page threw, "EvalJS timeout: ..." when no reply came within CDPReplyLimit(), "EvalJS:
// connection closed before the reply ..." when the connection ended first (the browser went, stopped or
// a stop request came), and send failures. Only the reply with its own id is taken. A `contextId` other
// than 0 names the execution context instead; a context that has gone since is the browser's error, thrown.
QString EvalJS(TDevToolsConnection &conn, const QString &sessionId, const QString &expression, int contextId = 0);
// The same for a script whose completion matters (a command-script step): an error answer of the browser
// (the page navigated away while the script ran, its context destroyed) is thrown as "EvalJS: " + the
// browser's message instead of being read as the empty value.
QString EvalJSChecked(TDevToolsConnection &conn, const QString &sessionId, const QString &expression,
                      int contextId = 0);
// The same as EvalJS; kept for the callers that name it.
QString EvalJSWaitId(TDevToolsConnection &conn, const QString &sessionId, const QString &expression);

// The Runtime.evaluate text for id `id`, exactly as sent ("contextId" only when it is not 0). Written out
// whole rather than with CDPParams: its blanks are part of its fixed form.
QString BuildEvalJSMessage(int id, const QString &sessionId, const QString &expression, int contextId = 0);

// The value text of an evaluation reply (see EvalJS); throws "JS exception: " + reply.
QString EvalJSResultText(const QString &reply);

// A failure text told in words: where it holds "JS exception: " + an evaluation's reply, that part becomes
// what the script threw, as the page would show it (the first line of the exception's description, a
// thrown value's text): "the JavaScript line threw Error: boom" when the text begins with it, "... the
// script threw ..." after a prefix ("include a.js: "). Any other text, and a reply that names no
// exception, comes back unchanged. The reply itself belongs in the log, not in a one-line message.
QString TellThrownException(const QString &failure);

// Address, title, HTML and text of the page on g_CDPConn / StrGSession1. A failure is logged and ends
// the snapshot with the fields read so far.
TPageSnapshot CaptureCurrentPageSnapshot();

// Most UTF-16 units of page text that one reply of ReadPageTextInParts carries.
inline constexpr int kPageTextPartUnits = 512 * 1024;
// Most UTF-16 units of page text that ReadPageTextInParts takes at all (64 Mi: 128 MB held, up to 192 MB
// of UTF-8 written).
inline constexpr qint64 kPageTextMaxUnits = qint64{64} << 20;

// The page's visible text (document.body.innerText; empty without a body) as the snapshot reads it, but
// in parts of at most `partUnits` UTF-16 units (a character is never cut in two), so that a large page
// arrives whole, however long its text, without one huge reply. The text is computed and held in a world
// of the program's own in the main frame, where the page's scripts cannot change what it computes; its
// length is read first, and the reading stops there: a text longer than `maxUnits`, or a part that does
// not fit what was asked for, is refused ("page text: " + why). Each reply is awaited within
// CDPReplyLimit(), and `sink` gets each part in order, returning false to stop early. Throws as EvalJS
// does, also when the page went away between two parts ("page text: " + the browser's error); what
// reached `sink` is then incomplete. When `sized` is given it learns, before the first part, the text's
// length in UTF-16 units and how many of its line ends are a lone CR or a lone LF, so that whoever keeps
// the text can make room for it once. UI thread.
void ReadPageTextInParts(const std::function<bool(const QString &part)> &sink, int partUnits = kPageTextPartUnits,
                         const std::function<void(qint64 units, qint64 loneLineEnds)> &sized = {},
                         qint64 maxUnits = kPageTextMaxUnits);
