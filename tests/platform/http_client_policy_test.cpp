// The HTTP client policy against real peers on loopback: the policies it refuses, the schemes and
// redirects it lets through, the certificates it trusts, the waits it ends and the proxies it passes by.
#include "platform/http_client_policy.h"
#include "tests/support/loopback_certificate.h"
#include "tests/support/loopback_http.h"
#include "tests/support/patience.h"
#include "tests/support/scoped_env.h"
#include "tests/support/subprocess.h"

#include <curl/curl.h>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

using testsupport::kPatienceMs;

namespace {

using Schemes = HttpClientPolicy::Schemes;

// Starts out as a failure, so a Fetch that got no client cannot pass for a good answer. A status
// of 0 means that no response came in.
struct Outcome {
    CURLcode code = CURLE_FAILED_INIT;
    long status = 0;
    std::string body;
};

// libcurl's write callback. The data has no closing NUL, so its length must go along, and the
// return value must equal the bytes offered: a smaller count ends the transfer with
// CURLE_WRITE_ERROR.
size_t AppendBody(char *data, size_t size, size_t count, void *user)
{
    static_cast<std::string *>(user)->append(data, size * count);
    return size * count;
}

// Waits as long as a test waits for anything, and no longer.
HttpClientPolicy Patient(long maxRedirects = 0, Schemes schemes = Schemes::HttpAndHttps)
{
    HttpClientPolicy policy;
    policy.schemes = schemes;
    policy.maxRedirects = maxRedirects;
    // A policy without a bound on its waits is refused, so both limits are set; a peer that hangs
    // then fails the test instead of holding it.
    policy.connectTimeoutMs = kPatienceMs;
    policy.totalTimeoutMs = kPatienceMs;
    return policy;
}

// One GET through a client of `policy`; `caFile`, when given, is the authority the client trusts.
Outcome Fetch(const HttpClientPolicy &policy, const std::string &url, const std::string &caFile = {})
{
    Outcome out;
    QString error;
    const HttpClientHandle h = NewHttpClient(policy, &error);
    // An ASSERT would return without a value, which this function cannot do, so the failure is
    // recorded here and the untouched Outcome goes back by hand.
    EXPECT_TRUE(h) << error.toStdString();
    if (!h)
        return out;
    curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, AppendBody);
    // libcurl uses this pointer until the transfer ends; `out` is declared before the handle and
    // so outlives it.
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &out.body);
    if (!caFile.empty())
        curl_easy_setopt(h.get(), CURLOPT_CAINFO, caFile.c_str());
    out.code = curl_easy_perform(h.get());
    // Holds the last response received, even when the transfer failed: a refused redirect gives an
    // error code together with 302, an address refused before any request gives 0.
    curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &out.status);
    return out;
}

// The page "ok", and /hop/<n>, which takes n redirects to reach it.
void ServeOkAndHops(httplib::Server &server)
{
    server.Get("/ok", [](const httplib::Request &, httplib::Response &res) { res.set_content("ok", "text/plain"); });
    server.Get(R"(/hop/(\d+))", [](const httplib::Request &req, httplib::Response &res) {
        const int left = std::stoi(req.matches[1]);
        // Counts down through /hop/0 before it reaches the page: /hop/2 sends the client to
        // /hop/1, /hop/0 and /ok, three redirects in all. set_redirect answers with 302 unless
        // told otherwise.
        res.set_redirect(left > 0 ? "/hop/" + std::to_string(left - 1) : "/ok");
    });
}

} // namespace

// No request goes out here: the refusal comes from NewHttpClient itself. Each refused row breaks
// one rule and keeps the others, so that a failure points at the rule.
TEST(HttpClientPolicy, RefusesWaitsAndRedirectsWithoutBound)
{
    struct Case {
        const char *name;
        long connectMs;
        long totalMs;
        long stallSeconds;
        long maxRedirects;
        bool made;
    };
    // A total time of 0 is allowed when a stall time stands in for it, as with 0 and 30, but
    // refused when both are 0. A negative total is refused even next to a stall time of 30, and so
    // are -1 redirects, which libcurl would read as no limit.
    const Case cases[] = {
        {"bounded_by_total_time", 1000, 1000, 0, 0, true}, {"bounded_by_stall_time", 1000, 0, 30, 10, true},
        {"no_connect_time_out", 0, 1000, 30, 0, false},    {"neither_total_nor_stall_time", 1000, 0, 0, 0, false},
        {"negative_total_time", 1000, -1, 30, 0, false},   {"redirects_without_limit", 1000, 1000, 0, -1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HttpClientPolicy policy;
        policy.connectTimeoutMs = c.connectMs;
        policy.totalTimeoutMs = c.totalMs;
        policy.stallSeconds = c.stallSeconds;
        policy.maxRedirects = c.maxRedirects;
        QString error;
        const HttpClientHandle h = NewHttpClient(policy, &error);
        EXPECT_EQ(h != nullptr, c.made) << error.toStdString();
        // The message and the handle must agree: a client comes without a message, a refusal with
        // one.
        EXPECT_EQ(error.isEmpty(), c.made) << error.toStdString();
    }
}

// Code and status are read together. CURLE_UNSUPPORTED_PROTOCOL with 302 shows that the first
// request was answered and the next address refused; with 0 it shows that no answer was ever
// received.
TEST(HttpClientPolicy, HttpAndHttpsOnlyAfterEveryRedirect)
{
    testsupport::LoopbackHttpServer http;
    ServeOkAndHops(http.server());
    // Nothing listens on `closed`: a client that went there would fail to connect instead.
    const std::string closed = std::to_string(testsupport::FreeLoopbackPort());
    http.server().Get("/to-ftp", [&](const httplib::Request &, httplib::Response &res) {
        res.set_redirect("ftp://127.0.0.1:" + closed + "/file");
    });
    http.server().Get(
        "/to-file", [](const httplib::Request &, httplib::Response &res) { res.set_redirect("file:///etc/hostname"); });
    http.server().Get("/to-https", [&](const httplib::Request &, httplib::Response &res) {
        res.set_redirect("https://127.0.0.1:" + closed + "/ok");
    });
    ASSERT_TRUE(http.Start());

    struct Case {
        const char *name;
        HttpClientPolicy policy;
        std::string url;
        CURLcode code;
        long status;
    };
    // The limits traced: /hop/2 needs three redirects, just what Patient(3) allows, while /hop/3
    // needs four and ends on the last 302. With a limit of 0 a redirect is no error; the 302
    // itself is the answer.
    const Case cases[] = {
        {"plain_http", Patient(), http.url("/ok"), CURLE_OK, 200},
        {"file_address", Patient(), "file:///etc/hostname", CURLE_UNSUPPORTED_PROTOCOL, 0},
        {"ftp_address", Patient(), "ftp://127.0.0.1:" + closed + "/", CURLE_UNSUPPORTED_PROTOCOL, 0},
        {"redirect_is_the_answer_without_a_limit", Patient(0), http.url("/hop/1"), CURLE_OK, 302},
        {"redirects_up_to_the_limit", Patient(3), http.url("/hop/2"), CURLE_OK, 200},
        {"redirects_past_the_limit", Patient(3), http.url("/hop/3"), CURLE_TOO_MANY_REDIRECTS, 302},
        {"redirect_to_ftp", Patient(5), http.url("/to-ftp"), CURLE_UNSUPPORTED_PROTOCOL, 302},
        {"redirect_to_a_file", Patient(5), http.url("/to-file"), CURLE_UNSUPPORTED_PROTOCOL, 302},
        {"http_only_refuses_https", Patient(0, Schemes::HttpOnly), "https://127.0.0.1:" + closed + "/",
         CURLE_UNSUPPORTED_PROTOCOL, 0},
        {"http_only_refuses_a_redirect_to_https", Patient(5, Schemes::HttpOnly), http.url("/to-https"),
         CURLE_UNSUPPORTED_PROTOCOL, 302},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome got = Fetch(c.policy, c.url);
        EXPECT_EQ(got.code, c.code) << curl_easy_strerror(got.code);
        EXPECT_EQ(got.status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(got.body, "ok");
        }
    }
}

// The server's own certificate file doubles as the authority the client is told to trust. The last
// two rows share that file and the port, so only the host name in the address can turn one of them
// into a refusal.
TEST(HttpClientPolicy, TrustsOnlyVerifiedPeers)
{
    testsupport::TempDir dir("quorvel-http-tls");
    std::string cert, key;
    ASSERT_TRUE(testsupport::MakeLoopbackCertificate(dir.path(), &cert, &key));
    testsupport::LoopbackHttpServer https(cert, key);
    ServeOkAndHops(https.server());
    ASSERT_TRUE(https.Start());
    const std::string port = std::to_string(https.port());

    struct Case {
        const char *name;
        std::string url;
        std::string caFile; // empty: the system's authorities only
        CURLcode code;
    };
    const Case cases[] = {
        {"authority_unknown", https.url("/ok"), "", CURLE_PEER_FAILED_VERIFICATION},
        {"authority_trusted", https.url("/ok"), cert, CURLE_OK},
        // The certificate names the address 127.0.0.1, not this name of the same machine.
        {"name_not_in_the_certificate", "https://localhost:" + port + "/ok", cert, CURLE_PEER_FAILED_VERIFICATION},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome got = Fetch(Patient(), c.url, c.caFile);
        EXPECT_EQ(got.code, c.code) << curl_easy_strerror(got.code);
        if (c.code == CURLE_OK) {
            EXPECT_EQ(got.body, "ok");
        }
    }
}

// Each row leaves one limit in force and sets the other to 0, so it passes only if that limit
// works by itself. The connect limit stays at kPatienceMs and should play no part, since the
// connection itself succeeds.
TEST(HttpClientPolicy, EveryWaitEnds)
{
    // A peer that takes the connection (the kernel does, from the backlog) and never says a word.
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(silent, 8), 0);
    // The port in `address` was left at 0, so bind let the kernel pick a free one. It is read back
    // here, in network byte order, for the URL.
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr *>(&address), &length), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";

    struct Case {
        const char *name;
        long totalMs;
        long stallSeconds;
    };
    const Case cases[] = {
        {"total_time", 300, 0},
        {"stall_time", 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HttpClientPolicy policy = Patient();
        policy.totalTimeoutMs = c.totalMs;
        policy.stallSeconds = c.stallSeconds;
        const Outcome got = Fetch(policy, url);
        // libcurl reports a transfer that stalled with the same code as one that ran out of total
        // time.
        EXPECT_EQ(got.code, CURLE_OPERATION_TIMEDOUT) << curl_easy_strerror(got.code);
    }
    ::close(silent);
}

// The second row is the control. Its failure proves that the proxy setting is in force; without
// it, the direct client's success would show nothing.
TEST(HttpClientPolicy, DirectClientsPassTheProxyBy)
{
    testsupport::LoopbackHttpServer http;
    ServeOkAndHops(http.server());
    ASSERT_TRUE(http.Start());
    // The environment names a proxy that is not there; only a client that uses it fails.
    const testsupport::ScopedEnv proxy("http_proxy",
                                       "http://127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort()));
    const testsupport::ScopedEnv noProxy("no_proxy", std::nullopt);
    const testsupport::ScopedEnv noProxyUpper("NO_PROXY", std::nullopt);

    struct Case {
        const char *name;
        bool direct;
        CURLcode code;
    };
    const Case cases[] = {
        {"direct", true, CURLE_OK},
        {"through_the_environment_s_proxy", false, CURLE_COULDNT_CONNECT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HttpClientPolicy policy = Patient();
        policy.direct = c.direct;
        const Outcome got = Fetch(policy, http.url("/ok"));
        EXPECT_EQ(got.code, c.code) << curl_easy_strerror(got.code);
    }
}
