#pragma once

#include "cdp/net_request.h"
#include "platform/json_reader.h"

#include <QString>

// The network monitor: one TNetRequest per request id of the current page (bounded as net_request.h
// says), fed by four Network events and shown at once in the network grid (when one is registered). UI
// thread only.

// Empties the table for the next page; says how many requests of the last one were not kept, if any.
void ClearNetworkRequests();

// Each takes the root object of one event message (borrowed). Failures of the grid are logged as
// "<handler> Error: " + message and end the handler; nothing is thrown.
void HandleNetworkRequestWillBeSent(const JsonValue *root);
void HandleNetworkResponseReceived(const JsonValue *root);
void HandleNetworkLoadingFinished(const JsonValue *root);
void HandleNetworkLoadingFailed(const JsonValue *root);
