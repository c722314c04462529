#pragma once

#include "cdp/devtools_connection.h"

#include <QString>

// Input on the attached page: typed text, a left click and single key events. UI thread.

// Types `text` at the focus: escaped, trimmed of blanks, "<br>" and "[br]" turned into line feeds.
void CDP_InsertText(TDevToolsConnection &conn, const QString &sessionId, const QString &text);

// Presses and releases the left button at (x, y) of the viewport. The release follows only when the
// press's reply holds no "error"; otherwise throws "Input.dispatchMouseEvent (down) error: " + reply.
void CDP_MouseClick(TDevToolsConnection &conn, const QString &sessionId, int x, int y);

// One Input.dispatchKeyEvent; modifiers 0 leaves the member out. The texts are escaped as JSON.
void CDP_KeyEvent(TDevToolsConnection &conn, const QString &sessionId, const QString &eventType, const QString &key,
                  const QString &code, int virtualKeyCode, int modifiers);

// The command texts, exactly as sent.
QString BuildInsertTextMessage(int id, const QString &sessionId, const QString &text);
QString BuildMouseEventMessage(int id, const QString &sessionId, const char *type, int x, int y);
QString BuildKeyEventMessage(int id, const QString &sessionId, const QString &eventType, const QString &key,
                             const QString &code, int virtualKeyCode, int modifiers);
