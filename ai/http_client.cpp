#include "ai/http_client.h"

#include "platform/atomic_file.h"
#include "platform/http_client_policy.h"

#include <QUrl>

#include <curl/curl.h>

#include <memory>

namespace {

struct SlistDeleter {
    void operator()(curl_slist *l) const { curl_slist_free_all(l); }
};

struct Exchange {
    CURL *handle = nullptr;
    const HttpRequest *request = nullptr;
    HttpResponse *response = nullptr;
    // Beside the body file, put in its place only when the whole body is in.
    std::unique_ptr<AtomicFileWriter> file;
    bool decided = false;
    QString fileError;
    bool tooLarge = false;
    qint64 received = 0;
};

bool OpenBodyFile(Exchange &ex)
{
    ex.file = std::make_unique<AtomicFileWriter>();
    if (QString why; !ex.file->Open(ex.request->bodyFile, &why)) {
        ex.fileError = ex.request->bodyFile + QStringLiteral(": ") + why;
        ex.file.reset();
        return false;
    }
    return true;
}

size_t OnBody(char *data, size_t size, size_t count, void *user)
{
    auto &ex = *static_cast<Exchange *>(user);
    const size_t n = size * count;
    if (!ex.decided) {
        ex.decided = true;
        long status = 0;
        curl_easy_getinfo(ex.handle, CURLINFO_RESPONSE_CODE, &status);
        if (!ex.request->bodyFile.isEmpty() && status == 200 && !OpenBodyFile(ex))
            return 0;
    }
    if (ex.received + static_cast<qint64>(n) > ex.request->maxBodyBytes) {
        ex.tooLarge = true;
        return 0;
    }
    ex.received += static_cast<qint64>(n);
    if (ex.file) {
        if (QString why; !ex.file->Write(data, n, &why)) {
            ex.fileError = ex.request->bodyFile + QStringLiteral(": ") + why;
            return 0;
        }
        return n;
    }
    ex.response->body.append(data, static_cast<qsizetype>(n));
    return n;
}

size_t OnHeader(char *data, size_t size, size_t count, void *user)
{
    auto &ex = *static_cast<Exchange *>(user);
    const size_t n = size * count;
    const QByteArray line = QByteArray(data, static_cast<qsizetype>(n)).trimmed();
    if (line.startsWith("HTTP/")) {
        // "HTTP/1.1 404 Not Found": the reason is what follows the code; the last status line wins.
        const QList<QByteArray> parts = line.split(' ');
        ex.response->statusText =
            parts.size() > 2 ? QString::fromUtf8(line.mid(parts[0].size() + parts[1].size() + 2)) : QString();
    }
    return n;
}

} // namespace

bool HttpPerform(const HttpRequest &request, HttpResponse &response, QString *error)
{
    response = HttpResponse();

    const QUrl url(request.url, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
        if (error)
            *error = QStringLiteral("not an http or https address");
        return false;
    }

    HttpClientPolicy policy;
    policy.connectTimeoutMs = request.connectTimeoutMs;
    policy.totalTimeoutMs = request.totalTimeoutMs;
    policy.stop = request.stop;
    QString clientError;
    const HttpClientHandle h = NewHttpClient(policy, &clientError);
    if (!h) {
        if (error)
            *error = clientError;
        return false;
    }
    Exchange ex;
    ex.handle = h.get();
    ex.request = &request;
    ex.response = &response;

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    for (const auto &[name, value] : request.headers) {
        const QByteArray line = name + ": " + value;
        curl_slist *next = curl_slist_append(headers.get(), line.constData());
        if (!next) {
            if (error)
                *error = QStringLiteral("out of memory");
            return false;
        }
        static_cast<void>(headers.release());
        headers.reset(next);
    }

    if (request.method == "POST") {
        // Large bodies go out at once rather than after a "100 Continue" round trip.
        curl_slist *next = curl_slist_append(headers.get(), "Expect:");
        if (next) {
            static_cast<void>(headers.release());
            headers.reset(next);
        }
    }

    const QByteArray u = request.url.toUtf8();
    char errorBuffer[CURL_ERROR_SIZE] = {};
    CURL *c = h.get();
    curl_easy_setopt(c, CURLOPT_URL, u.constData());
    // A declared length over the limit is refused before any of the body arrives.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxBodyBytes));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
    if (!request.userAgent.isEmpty())
        curl_easy_setopt(c, CURLOPT_USERAGENT, request.userAgent.constData());
    if (headers)
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    if (request.method == "POST") {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.constData());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else if (request.method != "GET") {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.constData());
    }

    const CURLcode rc = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    if (rc != CURLE_OK) {
        const bool tooLarge = ex.tooLarge || rc == CURLE_FILESIZE_EXCEEDED;
        // Half a document is no document: the file beside goes, and a file of that name stays as it was.
        // Not the address: it may carry a key in its query.
        if (error)
            *error = !ex.fileError.isEmpty() ? ex.fileError
                : tooLarge       ? QStringLiteral("the answer is larger than %1 bytes").arg(request.maxBodyBytes)
                : errorBuffer[0] ? QString::fromUtf8(errorBuffer)
                                 : QString::fromUtf8(curl_easy_strerror(rc));
        return false;
    }
    // A 200 without a body still leaves its (empty) file.
    if (!request.bodyFile.isEmpty() && response.status == 200 && !ex.file && !ex.decided && !OpenBodyFile(ex)) {
        if (error)
            *error = ex.fileError;
        return false;
    }
    if (QString why; ex.file && !ex.file->Commit(&why)) {
        if (error)
            *error = request.bodyFile + QStringLiteral(": ") + why;
        return false;
    }
    return true;
}
