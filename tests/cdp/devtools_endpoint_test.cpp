// The /json/version endpoint: the wait and the reading of the WebSocket address, against a loopback
// server that answers as told.
#include "cdp/devtools_endpoint.h"
#include "tests/support/loopback_http.h"
#include "tests/support/subprocess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

using namespace std::chrono_literals;

namespace {

// /json/version answering with the status and body set last (after the failures asked for); counts the
// requests.
class VersionEndpoint
{
public:
    VersionEndpoint()
    {
        http_.server().Get("/json/version", [this](const httplib::Request &, httplib::Response &res) {
            ++requests_;
            std::lock_guard lock(mutex_);
            if (failures_ > 0) {
                --failures_;
                res.status = 500;
                res.set_content("{}", "application/json");
                return;
            }
            res.status = status_;
            res.set_content(body_, "application/json");
        });
        started_ = http_.Start();
    }
    void Answer(int status, std::string body)
    {
        std::lock_guard lock(mutex_);
        status_ = status;
        body_ = std::move(body);
    }
    // The next `count` requests get status 500.
    void FailFirst(int count)
    {
        std::lock_guard lock(mutex_);
        failures_ = count;
    }
    bool started() const { return started_; }
    int port() const { return http_.port(); }
    int requests() const { return requests_; }

private:
    testsupport::LoopbackHttpServer http_;
    std::mutex mutex_;
    int status_ = 200;
    std::string body_;
    int failures_ = 0;
    std::atomic<int> requests_{0};
    bool started_ = false;
};

} // namespace

TEST(DevToolsEndpoint, ReplyTexts)
{
    struct Case {
        const char *name;
        const char *body;
        const char *url;   // expected result, or null when it throws
        const char *error; // expected message
    };
    const Case cases[] = {
        {"browser_address",
         R"({"Browser":"Chrome/120","webSocketDebuggerUrl":"ws://127.0.0.1:9222/devtools/browser/ab-1"})",
         "ws://127.0.0.1:9222/devtools/browser/ab-1", nullptr},
        {"first_of_duplicates", R"({"webSocketDebuggerUrl":"ws://a/1","webSocketDebuggerUrl":"ws://b/2"})", "ws://a/1",
         nullptr},
        {"number_as_written", R"({"webSocketDebuggerUrl":1.50})", "1.50", nullptr},
        {"array_root", "[]", nullptr, "JSON root is not an object"},
        {"string_root", R"("ws://x")", nullptr, "JSON root is not an object"},
        {"empty_object", "{}", nullptr, "webSocketDebuggerUrl not found"},
        {"case_differs", R"({"websocketdebuggerurl":"ws://x"})", nullptr, "webSocketDebuggerUrl not found"},
        {"not_json", "<html>busy</html>", nullptr, "Invalid JSON from /json/version"},
        {"empty_body", "", nullptr, "Invalid JSON from /json/version"},
    };
    VersionEndpoint endpoint;
    ASSERT_TRUE(endpoint.started());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        endpoint.Answer(200, c.body);
        try {
            const QString url = GetWebSocketDebuggerUrl(endpoint.port());
            EXPECT_TRUE(c.url) << "got " << url.toStdString();
            if (c.url) {
                EXPECT_EQ(url, QString::fromUtf8(c.url));
            }
        } catch (const std::runtime_error &e) {
            EXPECT_TRUE(c.error) << "threw " << e.what();
            if (c.error) {
                EXPECT_STREQ(e.what(), c.error);
            }
        }
    }
}

TEST(DevToolsEndpoint, FailedRequestRaisesTheClientsReason)
{
    VersionEndpoint endpoint;
    ASSERT_TRUE(endpoint.started());
    endpoint.Answer(404, "{}");
    try {
        GetWebSocketDebuggerUrl(endpoint.port());
        ADD_FAILURE() << "no exception for 404";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("404"), std::string::npos) << e.what();
    }
    const int closed = testsupport::FreeLoopbackPort();
    EXPECT_THROW(GetWebSocketDebuggerUrl(closed), std::runtime_error);
    EXPECT_EQ(DevToolsEndpointUrl(9222), "http://127.0.0.1:9222/json/version");
}

TEST(DevToolsEndpoint, WaitEndsAsTheAnswerSays)
{
    VersionEndpoint endpoint;
    ASSERT_TRUE(endpoint.started());
    using Clock = std::chrono::steady_clock;

    // The waits below may last as long as the test does: only the answers can end them early, and
    // the count of requests shows where each one ended.
    endpoint.Answer(200, R"({"webSocketDebuggerUrl":"ws://x"})");
    int before = endpoint.requests();
    EXPECT_TRUE(WaitForDevToolsEndpoint(endpoint.port(), testsupport::kPatienceMs));
    EXPECT_EQ(endpoint.requests() - before, 1);

    // An empty body ends the wait at the first answer; it is not retried.
    endpoint.Answer(200, "");
    before = endpoint.requests();
    EXPECT_FALSE(WaitForDevToolsEndpoint(endpoint.port(), testsupport::kPatienceMs));
    EXPECT_EQ(endpoint.requests() - before, 1);

    // An error status is retried until an answer comes ...
    endpoint.Answer(200, R"({"webSocketDebuggerUrl":"ws://x"})");
    endpoint.FailFirst(2);
    before = endpoint.requests();
    EXPECT_TRUE(WaitForDevToolsEndpoint(endpoint.port(), testsupport::kPatienceMs));
    EXPECT_EQ(endpoint.requests() - before, 3);

    // ... or the time is up, with a pause of 300 ms between the tries.
    endpoint.Answer(500, "{}");
    const int before500 = endpoint.requests();
    const auto start = Clock::now();
    EXPECT_FALSE(WaitForDevToolsEndpoint(endpoint.port(), 1000));
    EXPECT_GE(Clock::now() - start, 1000ms);
    EXPECT_GE(endpoint.requests() - before500, 1);
    EXPECT_LE(endpoint.requests() - before500, 5);

    // A time of 0 makes no request at all.
    const int beforeZero = endpoint.requests();
    EXPECT_FALSE(WaitForDevToolsEndpoint(endpoint.port(), 0));
    EXPECT_EQ(endpoint.requests(), beforeZero);
}

TEST(DevToolsEndpoint, WaitWithNothingListeningGivesUpAfterItsTime)
{
    const int closed = testsupport::FreeLoopbackPort();
    const auto start = std::chrono::steady_clock::now();
    auto wait = std::async(std::launch::async, [&] { return WaitForDevToolsEndpoint(closed, 1200); });
    ASSERT_EQ(wait.wait_for(testsupport::kPatience), std::future_status::ready) << "the wait did not give up";
    EXPECT_FALSE(wait.get());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1200ms);
}
