/*
 * Makes libcurl easy handles that carry a fixed set of rules plus the limits a caller asks for.
 * NewHttpClient first rejects a policy that leaves a wait unbounded, then creates the handle and
 * has ApplyPolicy set the options in a chain that stops at the first refusal. A handle with only
 * some of the rules set is freed instead of returned.
 */
#include "platform/http_client_policy.h"

#include <mutex>

namespace {

void Fail(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

// libcurl calls this at least once a second while a transfer runs, waiting peers included.
int StopWhenAsked(void *stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<const std::atomic<bool> *>(stop)->load() ? 1 : 0;
}

// Every rule or none: a handle on which one of them did not take is not handed out.
bool ApplyPolicy(CURL *h, const HttpClientPolicy &policy)
{
    const char *schemes = policy.schemes == HttpClientPolicy::Schemes::HttpOnly ? "http" : "http,https";
    bool ok = curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, schemes) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, schemes) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, policy.maxRedirects > 0 ? 1L : 0L) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, policy.maxRedirects) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)) == CURLE_OK &&
        // Time-outs are enforced by the transfer itself, never by a signal to the whole process.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, policy.connectTimeoutMs) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, policy.totalTimeoutMs) == CURLE_OK;
    if (ok && policy.stallSeconds > 0) {
        ok = curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, policy.stallSeconds) == CURLE_OK;
    }
    // The empty proxy string overrides the proxy environment variables, and "*" exempts every host
    // from proxying.
    if (ok && policy.direct) {
        ok =
            curl_easy_setopt(h, CURLOPT_PROXY, "") == CURLE_OK && curl_easy_setopt(h, CURLOPT_NOPROXY, "*") == CURLE_OK;
    }
    // libcurl calls the progress callback only with NOPROGRESS at 0. The const_cast merely fits
    // the option's void pointer: StopWhenAsked reads the flag and never writes it.
    if (ok && policy.stop) {
        ok = curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, StopWhenAsked) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool> *>(policy.stop)) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
    }
    return ok;
}

} // namespace

HttpClientHandle NewHttpClient(const HttpClientPolicy &policy, QString *error)
{
    // Connect 5000, total 0 and stall 30 passes; with stall 0 as well, nothing would end a silent
    // transfer, so that policy is refused.
    if (policy.connectTimeoutMs <= 0 || policy.totalTimeoutMs < 0 || policy.stallSeconds < 0 ||
        (policy.totalTimeoutMs == 0 && policy.stallSeconds == 0) || policy.maxRedirects < 0) {
        Fail(error,
             QStringLiteral("an HTTP client needs a connect time-out, a total or stall time-out and a "
                            "redirect limit"));
        return {};
    }
    static std::once_flag once;
    // libcurl's global set-up has to be finished before handles are made; call_once makes
    // concurrent first callers wait for it.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    HttpClientHandle h(curl_easy_init());
    if (!h) {
        Fail(error, QStringLiteral("cannot create an HTTP client"));
        return {};
    }
    if (!ApplyPolicy(h.get(), policy)) {
        Fail(error, QStringLiteral("the HTTP library refused the client's security settings"));
        return {};
    }
    return h;
}
