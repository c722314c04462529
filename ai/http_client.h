#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <atomic>

// One synchronous HTTP exchange with a remote service (EDINET, OpenAI), run by the program's one HTTP
// transfer (platform/http_transfer.h) over a client of its policy: http and https only, peers verified,
// TLS 1.2 or later, no redirects, bounded waits. The calling thread blocks for the whole exchange. Any
// thread (no shared state besides libcurl's one-time global set-up).

struct HttpRequest {
    QByteArray method = "GET";
    QString url;
    QList<QPair<QByteArray, QByteArray>> headers; // sent as given
    QByteArray userAgent;                         // none when empty
    QByteArray body;                              // sent for POST
    long connectTimeoutMs = 30000;
    long totalTimeoutMs = 120000;
    // When set, a body answered with status 200 goes into this file (created anew) instead of
    // HttpResponse::body, put in place (written beside it) only when the whole body is in; any other status
    // and any failure leave the file as it was.
    QString bodyFile;
    // A longer body ends the exchange as failed.
    qint64 maxBodyBytes = qint64(256) << 20;
    // When set, the exchange ends within a second of this becoming true (HttpClientPolicy::stop).
    const std::atomic<bool> *stop = nullptr;
};

struct HttpResponse {
    long status = 0;
    QString statusText; // the reason phrase of the status line
    QByteArray body;
};

// False with `error` set when the exchange failed (address refused, connection, TLS, time-out, file);
// true with the response otherwise, whatever its status.
bool HttpPerform(const HttpRequest &request, HttpResponse &response, QString *error);
