#pragma once

#include "platform/json_reader.h"

#include <QString>

#include <map>
#include <memory>

// What the DevTools client does for the "nativeHost" bridge: evaluating the bridge script once in an
// existing execution context, and parsing a bridge call. UI thread only.

// Evaluates g_BridgeScript in context `contextId` of session `sessionId` (Runtime.evaluate with the next
// NextCDPCmdId(), not waited for) unless it was sent there before; nothing for context 0. A failed send is
// thrown (WsError) and leaves the context not installed, so the next adoption of it sends again.
void InstallBridgeForContext(const QString &sessionId, int contextId);

// One bridge call {id, method, params}. Move-only: it owns its copy of params.
struct TNativeCall {
    bool Ok = false; // the payload was a JSON object; otherwise every other field is as new
    QString Id;      // member text of "id"
    QString Method;  // member text of "method"
    // A copy of "params" when it is an object (read it as a JsonValue with the getters); null otherwise.
    std::unique_ptr<rapidjson::Document> Params;
    QString ParamsText; // compact JSON of "params" (numbers as written); "{}" without one
};

// Parses a bridge call payload; Ok false for anything that is not a JSON object (a payload nested too
// deeply is refused with a log line). Never throws for bad input.
TNativeCall ParseNativeCall(const QString &payload);
