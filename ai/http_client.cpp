#include "ai/http_client.h"

#include "platform/atomic_file.h"
#include "platform/http_transfer.h"

#include <QUrl>

#include <memory>

namespace {

// Where a body named by the request goes: beside its file, put in its place only when the whole body is in.
struct BodyFile {
    const HttpRequest *request = nullptr;
    std::unique_ptr<AtomicFileWriter> file;
    QString error;

    bool Open()
    {
        file = std::make_unique<AtomicFileWriter>();
        if (QString why; !file->Open(request->bodyFile, &why)) {
            error = request->bodyFile + QStringLiteral(": ") + why;
            file.reset();
            return false;
        }
        return true;
    }
};

// "HTTP/1.1 404 Not Found": the reason is what follows the code.
QString ReasonPhrase(const QByteArray &statusLine)
{
    const QByteArray line = statusLine.trimmed();
    const QList<QByteArray> parts = line.split(' ');
    return parts.size() > 2 ? QString::fromUtf8(line.mid(parts[0].size() + parts[1].size() + 2)) : QString();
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

    HttpTransferRequest transfer;
    transfer.policy.connectTimeoutMs = request.connectTimeoutMs;
    transfer.policy.totalTimeoutMs = request.totalTimeoutMs;
    transfer.policy.stop = request.stop;
    transfer.method = request.method;
    transfer.url = request.url.toUtf8();
    for (const auto &[name, value] : request.headers)
        transfer.headerLines.append(name + ": " + value);
    // Large bodies go out at once rather than after a "100 Continue" round trip.
    if (request.method == "POST")
        transfer.headerLines.append("Expect:");
    transfer.userAgent = request.userAgent;
    transfer.body = request.body;
    transfer.maxBodyBytes = request.maxBodyBytes;
    BodyFile bodyFile;
    bodyFile.request = &request;
    transfer.onBodyStart = [&](long status) { return request.bodyFile.isEmpty() || status != 200 || bodyFile.Open(); };
    transfer.sink = [&](const char *data, size_t bytes) {
        if (bodyFile.file) {
            if (QString why; !bodyFile.file->Write(data, bytes, &why)) {
                bodyFile.error = request.bodyFile + QStringLiteral(": ") + why;
                return false;
            }
            return true;
        }
        response.body.append(data, static_cast<qsizetype>(bytes));
        return true;
    };

    const HttpTransferResult answer = HttpTransfer(transfer);
    response.status = answer.status;
    response.statusText = ReasonPhrase(answer.statusLine);
    if (answer.end == HttpTransferEnd::NoClient) {
        if (error)
            *error = answer.clientError;
        return false;
    }
    if (answer.end != HttpTransferEnd::Done) {
        // Half a document is no document: the file beside goes, and a file of that name stays as it was.
        // Not the address: it may carry a key in its query.
        if (error)
            *error = !bodyFile.error.isEmpty() ? bodyFile.error
                : answer.end == HttpTransferEnd::TooLarge
                ? QStringLiteral("the answer is larger than %1 bytes").arg(request.maxBodyBytes)
                : answer.reason;
        return false;
    }
    // A 200 without a body still leaves its (empty) file.
    if (!request.bodyFile.isEmpty() && response.status == 200 && !bodyFile.file && !bodyFile.Open()) {
        if (error)
            *error = bodyFile.error;
        return false;
    }
    if (QString why; bodyFile.file && !bodyFile.file->Commit(&why)) {
        if (error)
            *error = request.bodyFile + QStringLiteral(": ") + why;
        return false;
    }
    return true;
}
