#pragma once

#include "cdp/net_request.h"
#include "platform/json_reader.h"

#include <QString>

// The network monitor: one TNetRequest per request id of the current page, fed by four Network events
// and shown at once in the network grid (when one is registered). UI thread only.

// The main window's members that the monitor reads and writes: WaitMainDocument (skip requests until the
// main document's request; nothing raises it) and MainLoaderId (the loader id of that request).
struct NetMonitorState {
    bool WaitMainDocument = false;
    QString MainLoaderId;
};
extern NetMonitorState &g_NetMonitor;

// Each takes the root object of one event message (borrowed). Failures of the grid are logged as
// "<handler> Error: " + message and end the handler; nothing is thrown.
void HandleNetworkRequestWillBeSent(const JsonValue *root);
void HandleNetworkResponseReceived(const JsonValue *root);
void HandleNetworkLoadingFinished(const JsonValue *root);
void HandleNetworkLoadingFailed(const JsonValue *root);
