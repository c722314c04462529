#pragma once

#include <QString>

#include <cstddef>

// What the network monitor keeps of one page (from one URL step to the next): the first kNetRequestsKept
// request ids, each text of a request cut after kNetTextKept characters ("…" marks a cut). A page's own
// pages come far below both; a page that fetches long addresses in a loop would otherwise hold the
// program's memory without end.
inline constexpr std::size_t kNetRequestsKept = 5000;
inline constexpr int kNetTextKept = 2048;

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
// until the main document's request; nothing raises it), MainLoaderId (the loader id of that request) and
// how many requests it did not keep.
// A part of DevTools().
struct NetMonitorState {
    bool WaitMainDocument = false;
    QString MainLoaderId;
    unsigned long long Unkept = 0; // request ids past kNetRequestsKept since the table was emptied
};
