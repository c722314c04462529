/*
 * Runs one blocking HTTP exchange and reports how it ended. HttpTransfer gets a handle from
 * NewHttpClient, adds the request's own options and calls curl_easy_perform, during which libcurl
 * calls OnHeader and OnBody on the same thread. Those two share one Exchange, whose flags record
 * why a body callback stopped the transfer. EndOf then combines the flags with libcurl's result
 * code.
 */
#include "platform/http_transfer.h"

#include <curl/curl.h>

#include <memory>

namespace {

struct SlistDeleter {
    void operator()(curl_slist *l) const { curl_slist_free_all(l); }
};

// Holds borrowed pointers only and lives on HttpTransfer's stack, so it is valid just for that one
// call.
struct Exchange {
    CURL *handle = nullptr;
    const HttpTransferRequest *request = nullptr;
    HttpTransferResult *result = nullptr;
    bool started = false;
    bool refused = false;
    bool tooLarge = false;
    qint64 received = 0;
};

// A return other than the byte count makes libcurl end the transfer with a write error, so each
// refusal sets its flag before returning 0.
size_t OnBody(char *data, size_t size, size_t count, void *user)
{
    auto &ex = *static_cast<Exchange *>(user);
    const size_t n = size * count;
    if (!ex.started) {
        ex.started = true;
        if (ex.request->onBodyStart) {
            long status = 0;
            curl_easy_getinfo(ex.handle, CURLINFO_RESPONSE_CODE, &status);
            if (!ex.request->onBodyStart(status)) {
                ex.refused = true;
                return 0;
            }
        }
    }
    // Checked before the chunk is delivered: with a bound of 10 and 8 bytes received, a chunk of 4
    // is dropped whole, while one of 2 still fits.
    if (ex.received + static_cast<qint64>(n) > ex.request->maxBodyBytes) {
        ex.tooLarge = true;
        return 0;
    }
    ex.received += static_cast<qint64>(n);
    if (ex.request->sink) {
        if (!ex.request->sink(data, n)) {
            ex.refused = true;
            return 0;
        }
        return n;
    }
    ex.result->body.append(data, static_cast<qsizetype>(n));
    return n;
}

// The data is not null-terminated, so the line is built from its length. Returning n accepts every
// header line, though only status lines are kept.
size_t OnHeader(char *data, size_t size, size_t count, void *user)
{
    auto &ex = *static_cast<Exchange *>(user);
    const size_t n = size * count;
    QByteArray line(data, static_cast<qsizetype>(n));
    if (line.startsWith("HTTP/")) {
        while (line.endsWith('\r') || line.endsWith('\n'))
            line.chop(1);
        ex.result->statusLine = line; // the last one wins when a 100 Continue or a redirect came first
    }
    return n;
}

// The flags come before the write error's own code because both refusals arrive as that same code.
// Done says only that the exchange completed: a 404 is Done too, with its number in status.
HttpTransferEnd EndOf(CURLcode rc, const Exchange &ex)
{
    if (rc == CURLE_OK)
        return HttpTransferEnd::Done;
    if (ex.tooLarge || rc == CURLE_FILESIZE_EXCEEDED)
        return HttpTransferEnd::TooLarge;
    if (ex.refused)
        return HttpTransferEnd::Refused;
    if (rc == CURLE_OPERATION_TIMEDOUT)
        return HttpTransferEnd::TimedOut;
    // The policy's stop is the only progress callback of a client.
    if (rc == CURLE_ABORTED_BY_CALLBACK)
        return HttpTransferEnd::Stopped;
    return HttpTransferEnd::Failed;
}

} // namespace

HttpTransferResult HttpTransfer(const HttpTransferRequest &request)
{
    HttpTransferResult result;
    if (request.maxBodyBytes < 0) {
        result.end = HttpTransferEnd::NoClient;
        result.clientError = QStringLiteral("an HTTP transfer needs a bound on its body");
        return result;
    }
    const HttpClientHandle h = NewHttpClient(request.policy, &result.clientError);
    if (!h) {
        result.end = HttpTransferEnd::NoClient;
        return result;
    }
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    for (const QByteArray &line : request.headerLines) {
        curl_slist *next = curl_slist_append(headers.get(), line.constData());
        if (!next) {
            result.reason = QStringLiteral("out of memory");
            return result;
        }
        // curl_slist_append returns the list's head, so from the second line on next equals the
        // pointer already held; without release(), reset() would free the list just extended.
        static_cast<void>(headers.release());
        headers.reset(next);
    }

    Exchange ex;
    ex.handle = h.get();
    ex.request = &request;
    ex.result = &result;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    CURL *c = h.get();
    curl_easy_setopt(c, CURLOPT_URL, request.url.constData());
    // A declared length over the bound is refused before any of the body arrives (0 would be no bound to
    // libcurl; the body's own count holds that one).
    if (request.maxBodyBytes > 0)
        curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxBodyBytes));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
    if (request.bufferBytes > 0)
        curl_easy_setopt(c, CURLOPT_BUFFERSIZE, request.bufferBytes);
    if (!request.userAgent.isEmpty())
        curl_easy_setopt(c, CURLOPT_USERAGENT, request.userAgent.constData());
    if (headers)
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    if (request.method == "POST") {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // libcurl does not copy these bytes; they stay valid because request outlives the transfer
        // below. The explicit size lets the body contain NUL bytes.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.constData());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else if (request.method != "GET") {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.constData());
    }

    const CURLcode rc = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.status);
    const char *type = nullptr;
    // The string belongs to the handle, so it is copied before h is freed.
    if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type)
        result.contentType = QByteArray(type);
    result.end = EndOf(rc, ex);
    if (rc != CURLE_OK) {
        result.libraryError = QString::fromUtf8(errorBuffer);
        result.reason = errorBuffer[0] ? result.libraryError : QString::fromUtf8(curl_easy_strerror(rc));
    }
    return result;
}
