#pragma once

#include <QString>

#include <map>
#include <optional>
#include <string_view>

// The native end of the "nativeHost" bridge: runs one call {id, method, params} that a page made through
// the binding and evaluates its answer, window.__external_resolve(id, ok, result), in the calling
// session. Only pages whose execution context (g_ExecContextId, set from the binding call before this
// runs, and only for a page the bridge's rule allows) has an allowed origin are served; others are
// answered false, "not allowed". What a page sends is logged only by its start. UI thread.

// The bridge's shared variables: exact names, the empty name included; only grows; lives for the run.
extern std::map<QString, QString> g_GlobalVars;

void OnBindingCalled(const QString &payload, const QString &sessionId);

// Runs the call and gives the answer expression; none when nothing is to be answered (a payload that is
// not a JSON object, Quit). Sending it is OnBindingCalled's part.
std::optional<QString> AnswerBindingCall(const QString &payload, const QString &sessionId);

// Answers a call of a page that may not use the bridge (its execution context `contextId`) with false,
// "not allowed", from the call's id alone; nothing else of the payload is read or logged, and
// g_ExecContextId stays as it was.
void RefuseBindingCall(std::string_view payloadUtf8, const QString &sessionId, int contextId);

// Reads the include script `key` (below the include folder), expands its tags and evaluates it in the
// page; every failure ends it quietly. A name leading out of the folder runs nothing.
void execScript(const QString &key);

// The answer expression for a call.
QString BuildResolveExpression(const QString &id, bool ok, const QString &result);
