// The one HTTP transfer against a real peer on loopback: where the body goes, the bound on it (declared
// and as it comes), a caller that says no at the start or in the middle, the stop, and what a request
// carries out.
#include "platform/http_transfer.h"
#include "tests/support/loopback_http.h"
#include "tests/support/patience.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

using testsupport::kPatienceMs;

namespace {

// The time limits end a test whose peer hangs. Two redirects are enough for /hop, which takes one.
HttpTransferRequest Patient(const std::string &url, qint64 maxBodyBytes)
{
    HttpTransferRequest request;
    request.policy.maxRedirects = 2;
    request.policy.connectTimeoutMs = kPatienceMs;
    request.policy.totalTimeoutMs = kPatienceMs;
    request.url = QByteArray::fromStdString(url);
    request.maxBodyBytes = maxBodyBytes;
    return request;
}

// `bytes` of 'x' in pieces of 1000, with no declared length.
httplib::Server::Handler Chunked(size_t bytes)
{
    // Both lambdas capture `bytes` by value, because the server keeps the handler after Chunked
    // has returned.
    return [bytes](const httplib::Request &, httplib::Response &res) {
        // httplib calls the provider again and again, with `offset` as the count of bytes sent so
        // far. For 5000 bytes it writes five pieces, at offsets 0 to 4000, and the sixth call, at
        // 5000, ends the body.
        res.set_chunked_content_provider("application/octet-stream", [bytes](size_t offset, httplib::DataSink &sink) {
            if (offset >= bytes) {
                // Sends the closing chunk. Without it the client could not tell that the body is
                // over and would go on waiting.
                sink.done();
                return true;
            }
            const std::string piece(std::min<size_t>(1000, bytes - offset), 'x');
            sink.write(piece.data(), piece.size());
            return true;
        });
    };
}

} // namespace

// Each row picks a path and a bound, and perhaps a sink or a check at the start, then compares the
// whole result. Status, status line and content type are expected even where the body is refused,
// since the headers come before it.
TEST(HttpTransfer, BodyBoundsSinksAndRefusals)
{
    testsupport::LoopbackHttpServer server;
    server.server().Get("/ok", [](const httplib::Request &, httplib::Response &res) {
        res.set_content("ok", "text/plain; charset=utf-8");
    });
    server.server().Get("/missing", [](const httplib::Request &, httplib::Response &res) {
        res.status = 404;
        res.set_content("no such page", "text/html");
    });
    server.server().Get("/hop", [](const httplib::Request &, httplib::Response &res) { res.set_redirect("/ok"); });
    server.server().Get("/declared", [](const httplib::Request &, httplib::Response &res) {
        res.set_content(std::string(5000, 'x'), "application/octet-stream");
    });
    server.server().Get("/chunked", Chunked(5000));
    ASSERT_TRUE(server.Start());

    struct Case {
        const char *name;
        std::string path;
        qint64 bound;
        std::function<void(HttpTransferRequest &, std::string &sunk)> set; // null: the body is kept
        HttpTransferEnd end;
        long status;
        QByteArray statusLine;
        QByteArray contentType;
        QByteArray body;      // kept
        std::string sunk;     // handed to the sink
        bool partial = false; // the sink took a part of the body, of pieces the peer chose: `sunk` is its end
    };
    // The sink keeps a reference to the `sunk` of the loop below, which outlives the transfer.
    // With a sink set, the rows expect `body` to stay empty: the bytes go to one place or the
    // other.
    const auto toSink = [](HttpTransferRequest &r, std::string &sunk) {
        r.sink = [&sunk](const char *data, size_t bytes) {
            sunk.append(data, bytes);
            return true;
        };
    };
    // The bound is inclusive: 5000 bytes pass at 5000. A declared 5000 against 4999 is refused
    // before the sink gets a byte, but a chunked body has no length to check, so the refusal at
    // 4500 comes after some of it has been handed on. A bound of 0 allows no body; it does not
    // mean unlimited.
    const Case kCases[] = {
        {"kept", "/ok", 100, nullptr, HttpTransferEnd::Done, 200, "HTTP/1.1 200 OK", "text/plain; charset=utf-8", "ok",
         ""},
        {"error_status_is_an_answer", "/missing", 100, nullptr, HttpTransferEnd::Done, 404, "HTTP/1.1 404 Not Found",
         "text/html", "no such page", ""},
        {"redirect_followed_last_answer_counts", "/hop", 100, nullptr, HttpTransferEnd::Done, 200, "HTTP/1.1 200 OK",
         "text/plain; charset=utf-8", "ok", ""},
        {"declared_length_at_the_bound", "/declared", 5000, toSink, HttpTransferEnd::Done, 200, "HTTP/1.1 200 OK",
         "application/octet-stream", "", std::string(5000, 'x')},
        {"declared_length_past_the_bound_takes_nothing", "/declared", 4999, toSink, HttpTransferEnd::TooLarge, 200,
         "HTTP/1.1 200 OK", "application/octet-stream", "", ""},
        {"chunked_at_the_bound", "/chunked", 5000, nullptr, HttpTransferEnd::Done, 200, "HTTP/1.1 200 OK",
         "application/octet-stream", QByteArray(5000, 'x'), ""},
        {"chunked_past_the_bound", "/chunked", 4500, toSink, HttpTransferEnd::TooLarge, 200, "HTTP/1.1 200 OK",
         "application/octet-stream", "", std::string(4500, 'x'), true},
        {"no_body_allowed", "/ok", 0, nullptr, HttpTransferEnd::TooLarge, 200, "HTTP/1.1 200 OK",
         "text/plain; charset=utf-8", "", ""},
        {"refused_at_the_start_sees_the_status", "/missing", 100,
         [&](HttpTransferRequest &r, std::string &sunk) {
             // The sink is set as well, so that an empty `sunk` proves that the check at the
             // start, which says no to 404, came before the first byte.
             toSink(r, sunk);
             r.onBodyStart = [](long status) { return status < 400; };
         },
         HttpTransferEnd::Refused, 404, "HTTP/1.1 404 Not Found", "text/html", "", ""},
        {"refused_by_the_sink", "/chunked", 5000,
         [](HttpTransferRequest &r, std::string &sunk) {
             r.sink = [&sunk](const char *data, size_t bytes) {
                 sunk.append(data, bytes);
                 // If the pieces arrive as they were sent, the first brings the total to 1000 and
                 // is accepted, the second brings it to 2000 and is refused.
                 return sunk.size() < 2000;
             };
         },
         HttpTransferEnd::Refused, 200, "HTTP/1.1 200 OK", "application/octet-stream", "", std::string(2000, 'x'),
         true},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        std::string sunk;
        HttpTransferRequest request = Patient(server.url(c.path), c.bound);
        if (c.set)
            c.set(request, sunk);
        const HttpTransferResult answer = HttpTransfer(request);
        EXPECT_EQ(answer.end, c.end) << answer.reason.toStdString();
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.statusLine, c.statusLine);
        EXPECT_EQ(answer.contentType, c.contentType);
        EXPECT_EQ(answer.body, c.body);
        if (c.partial) {
            // At most the bound, and no more than the piece that the sink or the bound refused.
            EXPECT_FALSE(sunk.empty());
            // `c.sunk` is an upper limit here, not the exact result: how the body is cut on its
            // way decides how many bytes get through before the refusal.
            EXPECT_LE(sunk.size(), c.sunk.size());
            EXPECT_EQ(sunk, std::string(sunk.size(), 'x'));
        } else {
            EXPECT_EQ(sunk, c.sunk);
        }
    }
}

// The handlers write `seen` before their answer goes out, so it is complete once HttpTransfer has
// returned with that answer.
TEST(HttpTransfer, RequestCarriesMethodHeadersAgentAndBody)
{
    testsupport::LoopbackHttpServer server;
    std::string seen;
    server.server().Post("/echo", [&seen](const httplib::Request &req, httplib::Response &res) {
        // to_string turns the bool into 1 or 0, so an Expect header that slipped through shows up
        // in the compared text.
        seen = req.method + " " + req.get_header_value("X-Key") + " " + req.get_header_value("User-Agent") + " " +
            std::to_string(req.has_header("Expect")) + " " + req.body;
        res.set_content("done", "text/plain");
    });
    server.server().Delete("/echo", [&seen](const httplib::Request &req, httplib::Response &res) {
        seen = req.method;
        res.set_content("gone", "text/plain");
    });
    ASSERT_TRUE(server.Start());

    HttpTransferRequest post = Patient(server.url("/echo"), 100);
    post.method = "POST";
    // A header line with nothing after its colon tells libcurl to leave that header out. It can
    // otherwise add "Expect: 100-continue" to a larger POST by itself.
    post.headerLines = {"X-Key: k1", "Expect:"};
    post.userAgent = "agent/1";
    post.body = QByteArray(2000, 'b');
    HttpTransferResult answer = HttpTransfer(post);
    EXPECT_EQ(answer.end, HttpTransferEnd::Done) << answer.reason.toStdString();
    EXPECT_EQ(answer.body, "done");
    EXPECT_EQ(seen, "POST k1 agent/1 0 " + std::string(2000, 'b'));

    HttpTransferRequest del = Patient(server.url("/echo"), 100);
    del.method = "DELETE";
    answer = HttpTransfer(del);
    EXPECT_EQ(answer.end, HttpTransferEnd::Done) << answer.reason.toStdString();
    EXPECT_EQ(seen, "DELETE");
}

// The ways to end without an answer, each with its own HttpTransferEnd, so that a caller can tell
// a stop from a time out, a failed connection or a request that was not valid to begin with.
TEST(HttpTransfer, EndsOnStopTimeOutAndFailureWithTheirReasons)
{
    testsupport::LoopbackHttpServer server;
    std::atomic<bool> release{false};
    server.server().Get("/slow", [&release](const httplib::Request &, httplib::Response &res) {
        // Answers only when the test lets it (or its patience ends), so that only the client ends the wait.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
        while (!release && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        res.set_content("late", "text/plain");
    });
    ASSERT_TRUE(server.Start());

    // Already set when the transfer starts, so the result does not hang on timing. The transfer is
    // given a pointer, and the flag must live until it returns.
    std::atomic<bool> stop{true};
    HttpTransferRequest stopped = Patient(server.url("/slow"), 100);
    stopped.policy.stop = &stop;
    EXPECT_EQ(HttpTransfer(stopped).end, HttpTransferEnd::Stopped);

    HttpTransferRequest timed = Patient(server.url("/slow"), 100);
    // 200 ms against a handler that holds its answer for kPatienceMs: the client's own limit is
    // what ends this wait.
    timed.policy.totalTimeoutMs = 200;
    const HttpTransferResult late = HttpTransfer(timed);
    EXPECT_EQ(late.end, HttpTransferEnd::TimedOut);
    EXPECT_FALSE(late.reason.isEmpty());
    // Lets a handler that the clients above left waiting return soon instead of using up its
    // patience.
    release = true;

    const HttpTransferResult refused = HttpTransfer(Patient("http://127.0.0.1:1/x", 100));
    EXPECT_EQ(refused.end, HttpTransferEnd::Failed);
    // No response arrived, so there is no status to report; the cause is in `reason`.
    EXPECT_EQ(refused.status, 0);
    EXPECT_FALSE(refused.reason.isEmpty());

    HttpTransferRequest unbounded = Patient(server.url("/slow"), 100);
    // No stall time is set in its place, so the wait has no bound and no client is made. `release`
    // is true by now: /slow would answer at once, and a transfer that did go out would not end in
    // NoClient.
    unbounded.policy.totalTimeoutMs = 0;
    const HttpTransferResult none = HttpTransfer(unbounded);
    EXPECT_EQ(none.end, HttpTransferEnd::NoClient);
    EXPECT_FALSE(none.clientError.isEmpty());
    // A negative bound is turned down like a bad policy, unlike 0, which is a valid bound.
    HttpTransferRequest negative = Patient(server.url("/slow"), -1);
    EXPECT_EQ(HttpTransfer(negative).end, HttpTransferEnd::NoClient);
}
