#pragma once

#include "platform/text_helpers.h" // ReadTextFileUtf8, which the scripts are read with

#include <QString>
#include <QStringList>

// JavaScript run in the page of the DevTools session (StrGSession1 on g_CDPConn). UI thread only.

// The path of include script `name` under `includeDir` ("\" taken as "/"); empty when the name is
// absolute or has a ".." part, i.e. would lead out of the folder.
QString IncludeFilePath(const QString &includeDir, const QString &name);

// The Runtime.evaluate command ExecJS sends; "contextId" only when `execContextId` is not 0.
QString BuildExecJSMessage(int id, const QString &sessionId, const QString &script, int execContextId);

// Sends `script` for evaluation in the context of the last bridge call (the page's default context when
// none is known) and does not wait. Nothing without a session; a failed send is logged "ExecJS error: ".
void ExecJS(const QString &script);
// The same in execution context `contextId` (0: the page's default context).
void ExecJS(const QString &script, int contextId);

// Reads include/`name`, expands its tags with `tokens` and evaluates it in the page, waiting for the
// reply, in execution context `contextId` (0: the page's default context). Every failure (the page's own
// included) is swallowed; a name leading out of include/ is refused with a log line and nothing is
// evaluated.
void IncludeJS(const QStringList &tokens, const QString &name, int contextId = 0);

// The same for a page that may not have the tokens: the script runs with its tags left as they stand,
// that is only when it holds none (its text then is what IncludeJS would evaluate); one that holds a tag
// is not evaluated at all. False when it held a tag.
bool IncludeJSWithoutTokens(const QString &name, int contextId);
