#pragma once

#include "platform/http_client_policy.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>

// The program's one HTTP transfer: a request sent over a client of the program's policy
// (http_client_policy.h) and its answer's body taken within the caller's bounds. The caller gives every
// bound (time-outs, redirects and a stop in the policy, the body's size here) and where the body goes: kept
// in the result, or handed piece by piece to a sink (a file beside its target, say). The calling thread
// blocks for the whole transfer. Any thread (no shared state besides libcurl's one-time global set-up).

struct HttpTransferRequest {
    HttpClientPolicy policy;
    QByteArray method = "GET"; // GET; POST sends `body`; any other verb is sent as it stands
    QByteArray url;
    QList<QByteArray> headerLines; // "Name: value", sent as given; "Name:" takes a header libcurl adds away
    QByteArray userAgent;          // none when empty
    QByteArray body;               // sent for POST
    // A longer body ends the transfer as TooLarge: a declared length over it before any of the body is
    // taken, a body that grows past it as it comes. Every caller gives its own; with 0 any body byte is
    // too many.
    qint64 maxBodyBytes = 0;
    // libcurl's receive buffer; 0 for its own size.
    long bufferBytes = 0;
    // Called once, with the answer's status, before the first byte of its body is taken (never for an
    // answer without a body); false ends the transfer as Refused.
    std::function<bool(long status)> onBodyStart;
    // Takes the body piece by piece, in order and within its bound; false ends the transfer as Refused.
    // Null: the body is kept in HttpTransferResult::body.
    std::function<bool(const char *data, size_t bytes)> sink;
};

enum class HttpTransferEnd {
    Done,     // the whole answer came, whatever its status
    NoClient, // the policy or libcurl gave no client, or the bound is negative (HttpTransferResult::clientError)
    Refused,  // onBodyStart or the sink said no
    TooLarge, // the body is longer than maxBodyBytes
    TimedOut, // a time-out of the policy (also a stall)
    Stopped,  // the policy's stop
    Failed,   // anything else: address, connection, TLS, a broken answer
};

struct HttpTransferResult {
    HttpTransferEnd end = HttpTransferEnd::Failed;
    long status = 0;        // the last answer's status, after redirects; 0 when none came
    QByteArray statusLine;  // the last answer's status line without its CR LF; empty when none came
    QByteArray contentType; // the last answer's Content-Type; empty when it had none
    QByteArray body;        // the body, when the request has no sink
    QString clientError;    // NoClient: why
    QString libraryError;   // libcurl's own text of what ended the transfer; may be empty
    QString reason;         // libraryError, or libcurl's text for its code when that is empty
};

HttpTransferResult HttpTransfer(const HttpTransferRequest &request);
