#pragma once

#include <QString>

// One request of the page that the external browser loads, as the network monitor keeps it. A plain
// value, copied whole.
struct TNetRequest {
    QString RequestId; // the browser's request id: key of g_NetRequests and of the grid row
    QString LoaderId;  // shown nowhere
    QString Url;
    QString Host; // host part of Url
    QString Method;
    QString ResourceType;  // "Document", "Script", ...
    QString InitiatorType; // shown nowhere
    int Status = 0;        // HTTP status; 0 until a response arrives
    QString MimeType;
    QString RemoteIPAddress;
    double EncodedDataLength = 0; // bytes received; 0 until loading finished
    QString State;                // "Request", "Response", "Finished" or "Failed"
    QString ErrorText;
};

// What the network monitor keeps besides the requests (g_NetRequests): WaitMainDocument (skip requests
// until the main document's request; nothing raises it) and MainLoaderId (the loader id of that request).
// A part of DevTools().
struct NetMonitorState {
    bool WaitMainDocument = false;
    QString MainLoaderId;
};
