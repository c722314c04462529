#include "cdp/devtools_endpoint.h"

#include "platform/http_client_policy.h"
#include "platform/json_reader.h"

#include <curl/curl.h>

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
constexpr size_t kMaxBody = 1 << 20;
constexpr std::chrono::milliseconds kRetryPause{300};

struct Exchange {
    std::string body;
    std::string statusLine;
    bool tooLarge = false;
};

size_t OnBody(char *data, size_t size, size_t count, void *user)
{
    auto *ex = static_cast<Exchange *>(user);
    const size_t n = size * count;
    if (ex->body.size() + n > kMaxBody) {
        ex->tooLarge = true;
        return 0;
    }
    ex->body.append(data, n);
    return n;
}

size_t OnHeader(char *data, size_t size, size_t count, void *user)
{
    auto *ex = static_cast<Exchange *>(user);
    const size_t n = size * count;
    std::string line(data, n);
    if (line.rfind("HTTP/", 0) == 0) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
            line.pop_back();
        ex->statusLine = line; // the last one wins when a 100 Continue came first
    }
    return n;
}

HttpClientHandle NewClient(long connectTimeoutMs, long requestTimeoutMs)
{
    // Plain HTTP to loopback only: no proxy from the environment, no redirects, bounded waits.
    HttpClientPolicy policy;
    policy.schemes = HttpClientPolicy::Schemes::HttpOnly;
    policy.direct = true;
    policy.connectTimeoutMs = connectTimeoutMs;
    policy.totalTimeoutMs = requestTimeoutMs;
    QString error;
    HttpClientHandle h = NewHttpClient(policy, &error);
    if (!h)
        throw std::runtime_error(error.toStdString());
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h.get(), CURLOPT_HEADERFUNCTION, OnHeader);
    return h;
}

// GET of `url` as text; false with the reason when the transfer failed or the status is not 2xx.
bool Get(CURL *h, const QString &url, std::string *body, std::string *error)
{
    Exchange ex;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    const QByteArray u = url.toUtf8();
    curl_easy_setopt(h, CURLOPT_URL, u.constData());
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
    const CURLcode rc = curl_easy_perform(h);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    if (rc != CURLE_OK) {
        *error = ex.tooLarge ? "the answer of " + u.toStdString() + " is too large"
            : errorBuffer[0] ? errorBuffer
                             : curl_easy_strerror(rc);
        return false;
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
        *error = ex.statusLine.empty() ? "HTTP status " + std::to_string(status) : ex.statusLine;
        return false;
    }
    *body = std::move(ex.body);
    return true;
}

} // namespace

QString DevToolsEndpointUrl(int port) { return QStringLiteral("http://127.0.0.1:%1/json/version").arg(port); }

bool WaitForDevToolsEndpoint(int port, uint32_t timeoutMs)
{
    HttpClientHandle client = NewClient(kWaitConnectTimeoutMs, kWaitRequestTimeoutMs);
    const QString url = DevToolsEndpointUrl(port);
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(timeoutMs))
            return false;
        std::string body, error;
        if (Get(client.get(), url, &body, &error))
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
    HttpClientHandle client = NewClient(kReadConnectTimeoutMs, kReadRequestTimeoutMs);
    std::string body, error;
    if (!Get(client.get(), DevToolsEndpointUrl(port), &body, &error))
        throw std::runtime_error(error);
    return WebSocketDebuggerUrlFromReply(QString::fromUtf8(body.data(), static_cast<qsizetype>(body.size())));
}
