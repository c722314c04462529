#include "cdp/devtools_endpoint.h"

#include "platform/http_transfer.h"
#include "platform/json_reader.h"

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

// One try of the wait: connecting on loopback is immediate or refused; the answer may take a moment
// while the browser starts.
constexpr long kWaitConnectTimeoutMs = 1000;
constexpr long kWaitRequestTimeoutMs = 2000;
constexpr long kReadConnectTimeoutMs = 5000;
constexpr long kReadRequestTimeoutMs = 10000;
constexpr qint64 kMaxBody = 1 << 20;
constexpr std::chrono::milliseconds kRetryPause{300};

// GET of `url` as text; false with the reason when the transfer failed or the status is not 2xx. Throws
// when no client can be made.
bool Get(const QString &url, long connectTimeoutMs, long requestTimeoutMs, std::string *body, std::string *error)
{
    // Plain HTTP to loopback only: no proxy from the environment, no redirects, bounded waits.
    HttpTransferRequest request;
    request.policy.schemes = HttpClientPolicy::Schemes::HttpOnly;
    request.policy.direct = true;
    request.policy.connectTimeoutMs = connectTimeoutMs;
    request.policy.totalTimeoutMs = requestTimeoutMs;
    request.url = url.toUtf8();
    request.maxBodyBytes = kMaxBody;
    HttpTransferResult answer = HttpTransfer(request);
    if (answer.end == HttpTransferEnd::NoClient)
        throw std::runtime_error(answer.clientError.toStdString());
    if (answer.end != HttpTransferEnd::Done) {
        *error = answer.end == HttpTransferEnd::TooLarge
            ? "the answer of " + request.url.toStdString() + " is too large"
            : answer.reason.toStdString();
        return false;
    }
    if (answer.status < 200 || answer.status > 299) {
        *error = answer.statusLine.isEmpty() ? "HTTP status " + std::to_string(answer.status)
                                             : answer.statusLine.toStdString();
        return false;
    }
    *body = answer.body.toStdString();
    return true;
}

} // namespace

QString DevToolsEndpointUrl(int port) { return QStringLiteral("http://127.0.0.1:%1/json/version").arg(port); }

bool WaitForDevToolsEndpoint(int port, uint32_t timeoutMs)
{
    const QString url = DevToolsEndpointUrl(port);
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(timeoutMs))
            return false;
        std::string body, error;
        if (Get(url, kWaitConnectTimeoutMs, kWaitRequestTimeoutMs, &body, &error))
            return !body.empty();
        std::this_thread::sleep_for(kRetryPause);
    }
}

QString WebSocketDebuggerUrlFromReply(const QString &body)
{
    JsonDocument doc;
    if (!doc.Parse(body))
        throw std::runtime_error("Invalid JSON from /json/version");
    const JsonValue *root = doc.RootObject();
    if (!root)
        throw std::runtime_error("JSON root is not an object");
    const JsonValue *member = JsonFindMember(root, "webSocketDebuggerUrl");
    if (!member)
        throw std::runtime_error("webSocketDebuggerUrl not found");
    return JsonMemberText(*member);
}

QString GetWebSocketDebuggerUrl(int port)
{
    std::string body, error;
    if (!Get(DevToolsEndpointUrl(port), kReadConnectTimeoutMs, kReadRequestTimeoutMs, &body, &error))
        throw std::runtime_error(error);
    return WebSocketDebuggerUrlFromReply(QString::fromUtf8(body.data(), static_cast<qsizetype>(body.size())));
}
