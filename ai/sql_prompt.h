#pragma once

#include <QString>

// The SQL-driven prompt: an SQL script hands a prompt to the chat-completions service on IdHTTP2
// (AiHost()) and its later statements read the answer as tokens. UI thread only, except the stateless
// text rules (any thread).

// The prompt that an SQL script hands over in its column "cmd_ChatGPT"; the answer comes back as tokens.
// 1 when the call failed before its request, else 0. Never throws.
int ChatGPT1(const QString &prompt);

// Prompt of an SQL script -> request text: CR LF and LF as the two characters \n, "||" "[[" "]]" as
// "#" "<" ">".
QString DecodeSqlPrompt(const QString &prompt);
// A text as the inside of a JSON string: its JSON escapes (\n, \", \uXXXX, ...) stay as they are; every
// other backslash, every quote and every control character is escaped. So a text that already is a valid
// string body is unchanged, and no text can end the string.
QString JsonStringBody(const QString &text);
// Answer -> stored token: "\" as "\\", LF as \n, "#" "<" ">" as "||" "[[" "]]", so that it holds no line
// feed and no tag, and a quoted SQL text of it gives the answer's own text and line breaks.
QString EncodeChatGPTAnswer(const QString &answer);
