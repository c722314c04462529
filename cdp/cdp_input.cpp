#include "cdp/cdp_input.h"

#include "cdp/cdp_commands.h"
#include "cdp/devtools_session.h"
#include "platform/text_helpers.h"
#include "platform/ui_thread.h"

#include <stdexcept>

namespace {

// The page-session command `method` whose params object holds `members`.
QString InputCommand(int id, const QString &sessionId, const char *method, const QString &members)
{
    return SessionCommandText(id, sessionId, QLatin1String(method), u'{' + members + u'}');
}

} // namespace

QString BuildInsertTextMessage(int id, const QString &sessionId, const QString &text)
{
    QString body = TrimControl(JsonEscape(text));
    body.replace(QLatin1String("<br>"), QLatin1String("\\n"));
    body.replace(QLatin1String("[br]"), QLatin1String("\\n"));
    return InputCommand(id, sessionId, "Input.insertText", "\"text\":\"" + body + "\"");
}

QString BuildMouseEventMessage(int id, const QString &sessionId, const char *type, int x, int y)
{
    return InputCommand(id, sessionId, "Input.dispatchMouseEvent",
                        "\"type\":\"" + QLatin1String(type) + "\"" + ",\"x\":" + QString::number(x) +
                            ",\"y\":" + QString::number(y) + ",\"button\":\"left\"" + ",\"clickCount\":1");
}

QString BuildKeyEventMessage(int id, const QString &sessionId, const QString &eventType, const QString &key,
                             const QString &code, int virtualKeyCode, int modifiers)
{
    QString members = "\"type\":\"" + JsonEscape(eventType) + "\"" + ",\"key\":\"" + JsonEscape(key) + "\"" +
        ",\"code\":\"" + JsonEscape(code) + "\"" + ",\"windowsVirtualKeyCode\":" + QString::number(virtualKeyCode) +
        ",\"nativeVirtualKeyCode\":" + QString::number(virtualKeyCode);
    if (modifiers != 0)
        members += ",\"modifiers\":" + QString::number(modifiers);
    return InputCommand(id, sessionId, "Input.dispatchKeyEvent", members);
}

void CDP_InsertText(TWsConnection &conn, const QString &sessionId, const QString &text)
{
    AssertUiThread("CDP_InsertText");
    CDP_Send(conn, BuildInsertTextMessage(NextCDPEvalId(), sessionId, text));
}

void CDP_MouseClick(TWsConnection &conn, const QString &sessionId, int x, int y)
{
    AssertUiThread("CDP_MouseClick");
    const int pressId = NextCDPEvalId();
    QString reply;
    {
        CDPReplyRouter::Waiter waiter(DevTools().Replies, pressId); // before the send: a fast reply must find it
        CDP_Send(conn, BuildMouseEventMessage(pressId, sessionId, "mousePressed", x, y));
        reply = AwaitOwnReply(conn, waiter, CDPReplyLimit(), "Input.dispatchMouseEvent (down)");
    }
    if (reply.contains(QLatin1String("\"error\"")))
        throw std::runtime_error(("Input.dispatchMouseEvent (down) error: " + reply).toStdString());
    CDP_Send(conn, BuildMouseEventMessage(NextCDPEvalId(), sessionId, "mouseReleased", x, y));
}

void CDP_KeyEvent(TWsConnection &conn, const QString &sessionId, const QString &eventType, const QString &key,
                  const QString &code, int virtualKeyCode, int modifiers)
{
    AssertUiThread("CDP_KeyEvent");
    CDP_Send(conn, BuildKeyEventMessage(NextCDPEvalId(), sessionId, eventType, key, code, virtualKeyCode, modifiers));
}
