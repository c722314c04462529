#pragma once

#include <QString>

#include <curl/curl.h>

#include <atomic>
#include <memory>

// The rules of every HTTP client of the program, in one place: peers verified, TLS 1.2 or later, http
// and https only (after a redirect too), no signals, and a bound on every wait. The program's one
// transfer (http_transfer.h) makes its libcurl handle here and adds only what its request is (address,
// headers, body, where the answer goes); the source check cmake/check_http_clients.cmake fails on a
// handle made anywhere else, on an option set elsewhere that is not a request's own and on a transfer
// run anywhere else.

struct HttpClientPolicy {
    enum class Schemes { HttpAndHttps, HttpOnly };
    // The schemes of the address and of every redirect.
    Schemes schemes = Schemes::HttpAndHttps;
    // Redirects followed; with 0 a redirect is itself the answer.
    long maxRedirects = 0;
    // Connecting ends after this time; required.
    long connectTimeoutMs = 0;
    // The whole exchange ends after this time; 0 for a transfer of any length, which then needs a
    // stall time.
    long totalTimeoutMs = 0;
    // A transfer that moves less than one byte per second for this long has stalled and ends; 0: none.
    long stallSeconds = 0;
    // A peer on this machine: no proxy from the environment stands between.
    bool direct = false;
    // The transfer ends (CURLE_ABORTED_BY_CALLBACK) within a second of this becoming true, also while
    // the peer sends nothing; null: only the time-outs end it. Outlives the handle's transfers.
    const std::atomic<bool> *stop = nullptr;
};

struct HttpClientFree {
    void operator()(CURL *handle) const { curl_easy_cleanup(handle); }
};
using HttpClientHandle = std::unique_ptr<CURL, HttpClientFree>;

// A libcurl easy handle that follows `policy`. Null with `error` set when the policy leaves a wait
// unbounded or libcurl cannot make the handle or refuses one of the rules. Any thread; a handle is used
// by one thread at a time.
HttpClientHandle NewHttpClient(const HttpClientPolicy &policy, QString *error);
