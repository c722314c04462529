#pragma once

#include <QString>

#include <map>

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

// The requests of the current page by request id (exact, case-sensitive). Filled by the network event
// handlers, emptied by the start of the network monitor at every URL step and by DevTools().Reset(). UI thread.
extern std::map<QString, TNetRequest> &g_NetRequests;
