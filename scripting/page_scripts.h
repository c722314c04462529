#pragma once

#include "platform/text_helpers.h" // ReadTextFileUtf8, which the scripts are read with

#include <QString>
#include <QStringList>

// JavaScript run in the page of the DevTools session (StrGSession1 on g_CDPConn). UI thread only.

// The path of include script `name` under `includeDir` ("\" taken as "/"); empty when the name is
// absolute or has a ".." part, i.e. would lead out of the folder.
QString IncludeFilePath(const QString &includeDir, const QString &name);

// The Runtime.evaluate command ExecJS sends; "contextId" only when `execContextId` is not 0. Written out
// whole rather than with CDPParams: its blanks are part of its fixed form.
QString BuildExecJSMessage(int id, const QString &sessionId, const QString &script, int execContextId);

// Sends `script` for evaluation in the context of the last bridge call (the page's default context when
// none is known) and does not wait. Nothing without a session; a failed send is logged "ExecJS error: ".
void ExecJS(const QString &script);
// The same in execution context `contextId` (0: the page's default context).
void ExecJS(const QString &script, int contextId);

// Most bytes of an include script; a larger file is refused.
inline constexpr qint64 kIncludeFileCap = qint64{16} << 20;

// How an include script went: `ran` when it was read and evaluated without an error, else `why` says
// what kept it from running (the file missing, refused or unreadable, or the evaluation's error).
struct IncludeOutcome {
    bool ran = true;
    QString why;
    // The file was not read: another account could have written it or made its name lead elsewhere.
    bool refused = false;
    // A script file was read: false when none was named, the name leads out of include/, or the file is
    // missing, refused or unreadable.
    bool fileRead = true;
};

// Reads include/`name`, expands its tags with `tokens` and evaluates it in the page, waiting for the
// reply, in execution context `contextId` (0: the page's default context). Nothing is reported to the
// page or raised; the outcome tells a caller that cares (a command-script step). A missing file is
// evaluated as the empty text; an empty name runs nothing and is an outcome that did not run. Only a
// file ReadScriptFile reads is evaluated: anything else (a FIFO, a folder, a device, a larger file, a file
// it refuses) is refused with a log line naming it, as is a name leading out of include/, and nothing is
// evaluated.
IncludeOutcome IncludeJS(const QStringList &tokens, const QString &name, int contextId = 0);

// The same for a page that may not have the tokens: the script runs with its tags left as they stand,
// that is only when it holds none (its text then is what IncludeJS would evaluate); one that holds a tag
// is not evaluated at all. False when it held a tag; how it went in `outcome` when given.
bool IncludeJSWithoutTokens(const QString &name, int contextId, IncludeOutcome *outcome = nullptr);

// A script file (an include script, LoadEndJS, an execScript file) as it was read: opened once, judged on
// what was opened (its owner and mode, every folder and link of the path as named, every folder of the
// path it resolved to) and read from that same descriptor, so that nothing put in its place meanwhile is
// run. A file another account owns or may write, or one whose name another account could make lead
// elsewhere, or make where it is missing (a folder others may write, sticky or not), is refused:
// `refused` set and `why` "Refused script file \"<path>\": " + what lets the other account do it, naming
// it and the account or mode. A file missing where no other account could make it is `read` Missing
// with an empty text. Only a regular file of at most kIncludeFileCap bytes is read: anything else (a
// FIFO, a folder, a device, a larger file) is `read` Refused, `why` naming it.
struct ScriptFileText {
    FileReadResult read = FileReadResult::Missing;
    QString text; // as ReadTextFileUtf8 gives it; empty unless read
    QString why;  // for every result but Read and Missing
    bool refused = false;
};
ScriptFileText ReadScriptFile(const QString &path);
