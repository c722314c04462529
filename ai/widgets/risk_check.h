#pragma once

#include <QString>

// The page-text risk check: the main window's exchange with the OpenAI chat-completions service on
// IdHTTP2 (AiHost()) over a page's text (the SQL-driven prompt is in ai/sql_prompt.h). It blocks the UI
// thread for its exchange, which is bounded in time. UI thread only.

// Checks the text of file `path1` against the prompt file `promptName` ("prompt1.txt" when empty; both
// names are used as given, relative to the current directory), writes the answer (BOM + UTF-8) to `path2`,
// shows it in Memo2 and answers with a small JSON text: {"ok":true,...} once an answer (or a reply that
// holds none) has been written; {"ok":false,"error":...} when a file or the text is missing, or when the
// exchange failed (its failure text is then shown in Memo2 and `path2` is not written). Never throws.
QString RiskCheckFile(const QString &path1, const QString &path2, const QString &promptName);

// One exchange of the risk check: returns the answer (choices[0].message.content), the raw reply when the
// reply has no answer, or a fixed Japanese message for a missing input or a failed exchange. An answer is
// stored as the tokens tok_ChatGPT_Response_content and tok_ChatGPT_Response and the reply saved under
// log_chatgpt/. Never throws.
QString CallChatGPTForRiskCheck(const QString &promptText, const QString &text);

// The user message of a risk check: the fixed request preamble, the text (cut at 30000 UTF-16 units with
// a note) and a closing line of 40 hyphens.
QString RiskCheckUserMessage(const QString &text);
