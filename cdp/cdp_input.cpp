/*
 * Builds the JSON commands for typed text, mouse and key input, and sends them over the
 * connection. The Build functions only compose text from the id they are given; the CDP_ functions
 * check the thread, take the id from NextCDPEvalId and send. Only the mouse press waits for its
 * reply, because the release depends on it; replies to the other commands are not read here.
 */
#include "cdp/cdp_input.h"

#include "cdp/cdp_commands.h"
#include "cdp/cdp_params.h"
#include "cdp/devtools_session.h"
#include "platform/ui_thread.h"

#include <stdexcept>

namespace {

// `text` without the blanks (U+0020) at its ends.
QString TrimBlanks(const QString &text)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && text.at(start) == u' ')
        ++start;
    // The bound on start matters for a text of blanks alone: both indexes end equal and the result
    // is empty.
    while (end > start && text.at(end - 1) == u' ')
        --end;
    return text.mid(start, end - start);
}

// The page-session command `method` with `params`.
QString InputCommand(int id, const QString &sessionId, const char *method, const CDPParams &params)
{
    return SessionCommandText(id, sessionId, QLatin1String(method), params.Text());
}

} // namespace

QString BuildInsertTextMessage(int id, const QString &sessionId, const QString &text)
{
    // Trimmed of blanks only: every other unit up to U+0020 is written as an escape, and the escape stays.
    QString body = TrimBlanks(text);
    // The trim ran first, so blanks next to a marker stay: " <br> a " becomes a line feed, a blank
    // and "a". The match is case-sensitive, so "<BR>" is kept as it stands.
    body.replace(QLatin1String("<br>"), QLatin1String("\n"));
    body.replace(QLatin1String("[br]"), QLatin1String("\n"));
    return InputCommand(id, sessionId, "Input.insertText", CDPParams().Add("text", body));
}

QString BuildMouseEventMessage(int id, const QString &sessionId, const char *type, int x, int y)
{
    return InputCommand(
        id, sessionId, "Input.dispatchMouseEvent",
        CDPParams().Add("type", type).Add("x", x).Add("y", y).Add("button", "left").Add("clickCount", 1));
}

QString BuildKeyEventMessage(int id, const QString &sessionId, const QString &eventType, const QString &key,
                             const QString &code, int virtualKeyCode, int modifiers)
{
    // The one key code fills both the Windows and the native member.
    CDPParams params = CDPParams()
                           .Add("type", eventType)
                           .Add("key", key)
                           .Add("code", code)
                           .Add("windowsVirtualKeyCode", virtualKeyCode)
                           .Add("nativeVirtualKeyCode", virtualKeyCode);
    if (modifiers != 0)
        params.Add("modifiers", modifiers);
    return InputCommand(id, sessionId, "Input.dispatchKeyEvent", params);
}

void CDP_InsertText(TDevToolsConnection &conn, const QString &sessionId, const QString &text)
{
    AssertUiThread("CDP_InsertText");
    CDP_Send(conn, BuildInsertTextMessage(NextCDPEvalId(), sessionId, text));
}

void CDP_MouseClick(TDevToolsConnection &conn, const QString &sessionId, int x, int y)
{
    AssertUiThread("CDP_MouseClick");
    // The waiter and the message must carry the same id, so it is taken once and kept.
    const int pressId = NextCDPEvalId();
    QString reply;
    {
        CDPReplyRouter::Waiter waiter(DevTools().Replies, pressId); // before the send: a fast reply must find it
        CDP_Send(conn, BuildMouseEventMessage(pressId, sessionId, "mousePressed", x, y));
        reply = AwaitOwnReply(conn, waiter, CDPReplyLimit(), "Input.dispatchMouseEvent (down)");
    }
    // A plain search of the reply's text, quotes included, without parsing it.
    if (reply.contains(QLatin1String("\"error\"")))
        throw std::runtime_error(("Input.dispatchMouseEvent (down) error: " + reply).toStdString());
    // The release takes an id of its own, and the function returns without waiting for its reply.
    CDP_Send(conn, BuildMouseEventMessage(NextCDPEvalId(), sessionId, "mouseReleased", x, y));
}

void CDP_KeyEvent(TDevToolsConnection &conn, const QString &sessionId, const QString &eventType, const QString &key,
                  const QString &code, int virtualKeyCode, int modifiers)
{
    AssertUiThread("CDP_KeyEvent");
    CDP_Send(conn, BuildKeyEventMessage(NextCDPEvalId(), sessionId, eventType, key, code, virtualKeyCode, modifiers));
}
