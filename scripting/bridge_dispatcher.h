#pragma once

#include "cdp/page_target.h"
#include "scripting/page_trust.h"

#include <QString>

#include <map>
#include <optional>
#include <string_view>

// The native end of the "nativeHost" bridge: runs one call {id, method, params} that a page made through
// the binding and evaluates its answer, window.__external_resolve(id, ok, result), in the execution
// context that made the call. Every call passes the page-trust unit's gate first (AdmitBridgeCall): a
// page that may not use the bridge is answered false, "not allowed", from its call id alone. What a page
// sends is logged only by its start. UI thread.

// The bridge's shared variables: exact names, the empty name included; only grows; lives for the run.
extern std::map<QString, QString> g_GlobalVars;

// A call `payloadUtf8` (the binding's payload) of `caller`: through the gate, then run and answered.
void OnBindingCalled(std::string_view payloadUtf8, BridgeCaller caller);

// Runs a call the gate let through and gives the answer expression; none when nothing is to be answered
// (a payload that is not a JSON object, Quit). Sending it is OnBindingCalled's part.
std::optional<QString> AnswerBindingCall(const QString &payload, const BridgeCaller &caller);

// Reads the include script `key` (below the include folder), expands its tags and evaluates it in the
// page's execution context `contextId`, that of the call that asked for it; every failure ends it
// quietly. A name leading out of the folder runs nothing.
void execScript(const QString &key, int contextId);
