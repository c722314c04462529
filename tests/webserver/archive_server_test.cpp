/*
 * Checks the archive web server over real HTTP connections and, where a test needs its own archive
 * and lock, by calling IdHTTPServer1CommandGet directly. The HTTP tests on files fill an
 * ArchiveServerFixture from ArchiveEntries(), send requests with headers from HeadersFor and
 * compare the answers with the same entries. The direct tests join an archive and a mutex with
 * StateOver; whoever changes that archive must hold that mutex. Further tests cover the trace
 * lines, taken by TraceCapture through Qt's process-wide message handler, the binding and stopping
 * of ports, and how connections spread over the threads.
 */
#include "tests/webserver/archive_server_fixture.h"

#include "archive/host/host_codepage.h"
#include "archive/streams/arc_file_stream.h"

#include "webserver/http_trace.h"
#include "webserver/local_server.h"

#include <QLoggingCategory>
#include <QString>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Holds both the content put into the archive and the bodies expected from it, so a test looks a
// body up here instead of repeating it. The map is built on first use and shared; a test that
// needs more files copies it.
const std::map<std::string, std::string> &ArchiveEntries()
{
    static const std::map<std::string, std::string> entries = {
        {"\\404.html", "<html><body>no such page</body></html>"},
        {"\\index.html", "<html><body>start page</body></html>"},
        {"\\page.htm", "<p>old style</p>"},
        {"\\css\\site.css", "body { color: #333; }"},
        {"\\empty.css", ""},
        {"\\js\\app.js", "window.appReady = true;"},
        {"\\a\\B.PNG", PatternBytes(3000, 1)},
        {"\\img\\photo.jpg", PatternBytes(700, 2)},
        {"\\img\\photo.jpeg", PatternBytes(701, 3)},
        {"\\img\\anim.gif", PatternBytes(702, 4)},
        {"\\img\\icon.svg", "<svg/>"},
        {"\\data.json", "{\"a\":1}"},
        {"\\noext", "plain bytes"},
        {"\\v1.2\\readme", "dotted folder"},
        {"\\ja\\\xE6\x97\xA5\xE6\x9C\xAC.html", "<p>\xE6\x97\xA5\xE6\x9C\xAC</p>"},
        {"\\docs\\", ""},
        {"\\docs\\inside.txt", "inside a folder"},
    };
    return entries;
}

// The ways a request can present the token. Value and name have separate entries because the value
// has to match in case while a header name does not.
enum class TokenHeader { Right, None, Empty, EarlierRun, LowerCaseValue, LowerCaseName, UpperCaseName, Range };

httplib::Headers HeadersFor(TokenHeader token)
{
    const std::string right = ArchiveServerFixture::kToken;
    switch (token) {
    case TokenHeader::Right:
        return {{"X-App-Token", right}};
    case TokenHeader::None:
        return {};
    case TokenHeader::Empty:
        return {{"X-App-Token", ""}};
    case TokenHeader::EarlierRun:
        return {{"X-App-Token", "FEDCBA9876543210FEDCBA9876543210"}};
    case TokenHeader::LowerCaseValue:
        // Only the letters A to F change, so the value differs from the right one in case alone.
        return {{"X-App-Token", QString::fromStdString(right).toLower().toStdString()}};
    case TokenHeader::LowerCaseName:
        return {{"x-app-token", right}};
    case TokenHeader::UpperCaseName:
        return {{"X-APP-TOKEN", right}};
    case TokenHeader::Range:
        return {{"X-App-Token", right}, {"Range", "bytes=0-9"}};
    }
    return {};
}

// Turns the method word of a test table into a client call. POST+BODY is the table's own word for
// a POST with content; a word not listed is sent as GET.
httplib::Result Send(httplib::Client &client, const std::string &method, const std::string &path,
                     const httplib::Headers &headers)
{
    if (method == "HEAD")
        return client.Head(path.c_str(), headers);
    if (method == "POST")
        return client.Post(path.c_str(), headers, "", "application/x-www-form-urlencoded");
    if (method == "POST+BODY")
        return client.Post(path.c_str(), headers, "form=1", "application/x-www-form-urlencoded");
    return client.Get(path.c_str(), headers);
}

class ArchiveServer : public testing::Test
{
protected:
    // gtest makes a new object for each test, so each one has its own archive and server. A failed
    // start ends the test before its body runs.
    void SetUp() override { ASSERT_TRUE(server.Start()); }
    ArchiveServerFixture server{ArchiveEntries()};
};

// Sends the table's requests one after another through one client and compares status, type and
// body. A row fills either bodyFile or body; with both empty, the answer must have no bytes.
TEST_F(ArchiveServer, AnswersEachRequestAsTheArchiveHasIt)
{
    const std::string kHtml = "text/html; charset=utf-8";
    const std::string kText = "text/plain; charset=utf-8";
    const std::string kPlain = "text/plain";
    const std::string kOctets = "application/octet-stream; charset=utf-8";
    struct Case {
        const char *name;
        const char *method;
        std::string path;
        TokenHeader token;
        int status;
        std::string contentType; // the library's own "text/plain" where the handler sets none
        std::string bodyFile;    // the archive file whose bytes are the body, or
        std::string body;        // the body itself
    };
    // A missing file without a token is still Forbidden, so the token has to be checked before the
    // file is looked up. The rows for /, /index.html and /index.htm expect the 404 page with
    // status 200, while /Index.html passes by that exact mapping and reaches the start page
    // through a lookup that ignores case. An escaped slash counts as a folder separator, and %00
    // does not shorten the name, so that lookup finds nothing.
    const Case cases[] = {
        {"token_missing", "GET", "/css/site.css", TokenHeader::None, 403, kPlain, "", "Forbidden"},
        {"token_empty", "GET", "/css/site.css", TokenHeader::Empty, 403, kPlain, "", "Forbidden"},
        {"token_of_an_earlier_run", "GET", "/css/site.css", TokenHeader::EarlierRun, 403, kPlain, "", "Forbidden"},
        {"token_value_in_lower_case", "GET", "/css/site.css", TokenHeader::LowerCaseValue, 403, kPlain, "",
         "Forbidden"},
        {"token_refused_before_missing_file", "GET", "/nothere", TokenHeader::None, 403, kPlain, "", "Forbidden"},
        {"header_name_in_lower_case", "GET", "/css/site.css", TokenHeader::LowerCaseName, 200,
         "text/css; charset=utf-8", "\\css\\site.css", ""},
        {"header_name_in_upper_case", "GET", "/css/site.css", TokenHeader::UpperCaseName, 200,
         "text/css; charset=utf-8", "\\css\\site.css", ""},
        {"root_serves_404_page", "GET", "/", TokenHeader::Right, 200, kHtml, "\\404.html", ""},
        {"index_html_serves_404_page", "GET", "/index.html", TokenHeader::Right, 200, kHtml, "\\404.html", ""},
        {"index_htm_serves_404_page", "GET", "/index.htm", TokenHeader::Right, 200, kHtml, "\\404.html", ""},
        {"hidden_name_serves_start_page", "GET", "/Kzt3rPbx71mWq0h.html", TokenHeader::Right, 200, kHtml,
         "\\index.html", ""},
        {"mapping_is_exact_archive_is_not", "GET", "/Index.html", TokenHeader::Right, 200, kHtml, "\\index.html", ""},
        {"query_string_ignored", "GET", "/css/site.css?v=2", TokenHeader::Right, 200, "text/css; charset=utf-8",
         "\\css\\site.css", ""},
        {"extension_in_upper_case", "GET", "/a/B.PNG", TokenHeader::Right, 200, "image/png; charset=utf-8",
         "\\a\\B.PNG", ""},
        {"htm", "GET", "/page.htm", TokenHeader::Right, 200, kHtml, "\\page.htm", ""},
        {"js", "GET", "/js/app.js", TokenHeader::Right, 200, "text/javascript; charset=utf-8", "\\js\\app.js", ""},
        {"jpg", "GET", "/img/photo.jpg", TokenHeader::Right, 200, "image/jpeg; charset=utf-8", "\\img\\photo.jpg", ""},
        {"jpeg", "GET", "/img/photo.jpeg", TokenHeader::Right, 200, "image/jpeg; charset=utf-8", "\\img\\photo.jpeg",
         ""},
        {"gif", "GET", "/img/anim.gif", TokenHeader::Right, 200, "image/gif; charset=utf-8", "\\img\\anim.gif", ""},
        {"svg_not_in_table", "GET", "/img/icon.svg", TokenHeader::Right, 200, kOctets, "\\img\\icon.svg", ""},
        {"json_not_in_table", "GET", "/data.json", TokenHeader::Right, 200, kOctets, "\\data.json", ""},
        {"no_extension", "GET", "/noext", TokenHeader::Right, 200, kOctets, "\\noext", ""},
        {"dot_only_in_folder_name", "GET", "/v1.2/readme", TokenHeader::Right, 200, kOctets, "\\v1.2\\readme", ""},
        {"escaped_utf8_name", "GET", "/ja/%E6%97%A5%E6%9C%AC.html", TokenHeader::Right, 200, kHtml,
         "\\ja\\\xE6\x97\xA5\xE6\x9C\xAC.html", ""},
        {"escaped_slash", "GET", "/css%2Fsite.css", TokenHeader::Right, 200, "text/css; charset=utf-8",
         "\\css\\site.css", ""},
        {"empty_file", "GET", "/empty.css", TokenHeader::Right, 200, "text/css; charset=utf-8", "", ""},
        {"missing_file", "GET", "/nothere.html", TokenHeader::Right, 404, kText, "", "404 Not Found"},
        {"missing_folder", "GET", "/no/such/page.css", TokenHeader::Right, 404, kText, "", "404 Not Found"},
        {"nul_cuts_no_name", "GET", "/css/site.css%00.png", TokenHeader::Right, 404, kText, "", "404 Not Found"},
        {"range_ignored", "GET", "/a/B.PNG", TokenHeader::Range, 200, "image/png; charset=utf-8", "\\a\\B.PNG", ""},
        {"head_found", "HEAD", "/a/B.PNG", TokenHeader::Right, 200, "image/png; charset=utf-8", "\\a\\B.PNG", ""},
        {"head_empty_file", "HEAD", "/empty.css", TokenHeader::Right, 200, "text/css; charset=utf-8", "", ""},
        {"head_missing", "HEAD", "/nothere.html", TokenHeader::Right, 404, kText, "", "404 Not Found"},
        {"head_without_token", "HEAD", "/css/site.css", TokenHeader::None, 403, kPlain, "", "Forbidden"},
        {"post_like_get", "POST", "/js/app.js", TokenHeader::Right, 200, "text/javascript; charset=utf-8",
         "\\js\\app.js", ""},
        {"post_without_token", "POST", "/js/app.js", TokenHeader::None, 403, kPlain, "", "Forbidden"},
        // A small body is read and dropped: the request is answered as a GET.
        {"post_with_form_body", "POST+BODY", "/js/app.js", TokenHeader::Right, 200, "text/javascript; charset=utf-8",
         "\\js\\app.js", ""},
        {"post_with_form_body_without_token", "POST+BODY", "/js/app.js", TokenHeader::None, 403, kPlain, "",
         "Forbidden"},
    };

    auto client = server.Client();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto result = Send(client, c.method, c.path, HeadersFor(c.token));
        ASSERT_TRUE(result) << httplib::to_string(result.error());
        EXPECT_EQ(result->status, c.status);
        EXPECT_EQ(result->get_header_value("Content-Type"), c.contentType);
        // For \a\B.PNG this is the 3000 stored bytes, so its HEAD row expects Content-Length 3000
        // and an empty body.
        const std::string want = c.bodyFile.empty() ? c.body : ArchiveEntries().at(c.bodyFile);
        if (std::string_view(c.method) == "HEAD") {
            // The length of the answer a GET would get, without its bytes.
            EXPECT_TRUE(result->body.empty());
            EXPECT_EQ(result->get_header_value("Content-Length"), std::to_string(want.size()));
            continue;
        }
        // Compared with == rather than EXPECT_EQ, so a mismatch prints two sizes instead of the
        // binary bytes.
        EXPECT_TRUE(result->body == want) << "body of " << result->body.size() << " bytes, want " << want.size();
    }
}

// \docs exists but is a folder, so the request gets past the lookup and fails in the export. The
// wording after the first line is left open; the test only looks for the folder's name in it.
TEST_F(ArchiveServer, FolderNameAnswers500WithTheExportMessage)
{
    auto client = server.Client();
    auto result = client.Get("/docs", HeadersFor(TokenHeader::Right));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 500);
    EXPECT_EQ(result->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    const std::string firstLine = "500 Internal Server Error\r\n";
    ASSERT_GT(result->body.size(), firstLine.size()) << result->body;
    EXPECT_EQ(result->body.substr(0, firstLine.size()), firstLine);
    EXPECT_NE(result->body.find("docs"), std::string::npos) << result->body;
}

// Restarts one server with a changed state per case. The two cases without an archive fix the
// order of the checks: with the right token the answer is 500, without one it is 403.
TEST(ArchiveServerSafety, RefusesWhatTheRunCannotVouchFor)
{
    ArchiveServerFixture server(ArchiveEntries());
    struct Case {
        const char *name;
        bool emptyAppToken;
        bool archiveOpened;
        httplib::Headers headers;
        int status;
        std::string body;
    };
    // Six fillers of 7000 bytes add 42000 bytes of header values to a request that carries the
    // right token, so the 431 comes from size alone.
    httplib::Headers oversized = HeadersFor(TokenHeader::Right);
    for (int i = 0; i < 6; ++i)
        oversized.emplace("X-Filler-" + std::to_string(i), std::string(7000, 'f'));
    // An empty expected token must not be met by an empty or absent header, even though the texts
    // would compare equal.
    const Case cases[] = {
        {"empty_app_token_no_header", true, true, {}, 403, "Forbidden"},
        {"empty_app_token_empty_header", true, true, {{"X-App-Token", ""}}, 403, "Forbidden"},
        {"archive_never_opened", false, false, HeadersFor(TokenHeader::Right), 500,
         "500 Internal Server Error\r\nThe data archive is not open."},
        {"archive_never_opened_no_token", false, false, {}, 403, "Forbidden"},
        {"oversized_headers", false, true, oversized, 431, "Request Header Fields Too Large"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ArchiveServeState state = server.DefaultState();
        if (c.emptyAppToken)
            state.AppToken.clear();
        if (!c.archiveOpened)
            state.Archive = nullptr;
        // Start stops the previous run and may get another port, so the client is made after it.
        ASSERT_TRUE(server.Start(state));
        auto client = server.Client();
        auto result = client.Get("/css/site.css", c.headers);
        ASSERT_TRUE(result) << httplib::to_string(result.error());
        EXPECT_EQ(result->status, c.status);
        EXPECT_EQ(result->body, c.body);
    }
}

// Collects the lines of the server's trace category while it lives.
class TraceCapture
{
public:
    // Message handler and filter rules belong to the whole process, so only one capture may live
    // at a time. s_self is set before the handler is installed, so the first message already finds
    // it.
    TraceCapture()
    {
        s_self = this;
        QLoggingCategory::setFilterRules("quorvel.http.debug=true");
        previous_ = qInstallMessageHandler(&TraceCapture::Handle);
    }
    ~TraceCapture()
    {
        qInstallMessageHandler(previous_);
        QLoggingCategory::setFilterRules("");
        s_self = nullptr;
    }
    // Hands over the lines and leaves the list empty, so the next call returns only what came
    // since. The lock is needed because the handler may run on the server's threads.
    std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(lines_, {});
    }

private:
    // Static because Qt takes a plain function, which reaches the object through s_self. Messages
    // of other categories are dropped while a capture lives, not passed on to the earlier handler.
    static void Handle(QtMsgType, const QMessageLogContext &context, const QString &message)
    {
        if (s_self == nullptr || context.category == nullptr || std::string_view(context.category) != "quorvel.http")
            return;
        std::lock_guard<std::mutex> lock(s_self->mutex_);
        s_self->lines_.push_back(message.toStdString());
    }
    static inline TraceCapture *s_self = nullptr;
    QtMessageHandler previous_ = nullptr;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Compares the trace after each answer. This relies on the handler having written its last line
// before the client has the whole answer; Take then returns exactly that request's lines.
TEST_F(ArchiveServer, TracesEachStepOfAnAdmittedRequest)
{
    TraceCapture trace;
    auto client = server.Client();
    struct Case {
        const char *name;
        std::string path;
        TokenHeader token;
        std::vector<std::string> lines;
    };
    // The lines name the archive file after the mapping, not the requested path. The start page is
    // 36 bytes long, so its export line ends in Size=36.
    const Case cases[] = {
        {"found",
         "/Kzt3rPbx71mWq0h.html",
         TokenHeader::Right,
         {"HTTP GET START File=[\\index.html]", "HTTP ARC Export START File=[\\index.html]",
          "HTTP ARC Export OK File=[\\index.html] Size=" + std::to_string(ArchiveEntries().at("\\index.html").size()),
          "HTTP GET OK File=[\\index.html]"}},
        // Served again, from where its pages lie: the same lines.
        {"found_again",
         "/Kzt3rPbx71mWq0h.html",
         TokenHeader::Right,
         {"HTTP GET START File=[\\index.html]", "HTTP ARC Export START File=[\\index.html]",
          "HTTP ARC Export OK File=[\\index.html] Size=" + std::to_string(ArchiveEntries().at("\\index.html").size()),
          "HTTP GET OK File=[\\index.html]"}},
        {"missing",
         "/a/none.gif",
         TokenHeader::Right,
         {"HTTP GET START File=[\\a\\none.gif]", "HTTP GET 404 File=[\\a\\none.gif]"}},
        {"forbidden_leaves_no_line", "/index.html", TokenHeader::None, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto result = client.Get(c.path.c_str(), HeadersFor(c.token));
        ASSERT_TRUE(result);
        EXPECT_EQ(trace.Take(), c.lines);
    }

    auto folder = client.Get("/docs", HeadersFor(TokenHeader::Right));
    ASSERT_TRUE(folder);
    const auto lines = trace.Take();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "HTTP GET START File=[\\docs]");
    EXPECT_EQ(lines[1], "HTTP ARC Export START File=[\\docs]");
    // The body is a first line, CRLF and then the message. That line has 25 characters, so the
    // message starts at 27, and the trace must carry the same text.
    const std::string message = folder->body.substr(folder->body.find("\r\n") + 2);
    EXPECT_EQ(lines[2], "HTTP GET EXCEPTION File=[\\docs] Message=[" + message + "]");
}

TEST(ArchiveServerLoad, ParallelRequestsForALargeFileArriveByteExact)
{
    // 4194427 bytes: the extra 123 keep the length from being a round multiple of 4096, where a
    // cut or padded end could go unseen.
    const std::string big = PatternBytes(4 * 1024 * 1024 + 123, 7);
    auto entries = ArchiveEntries();
    entries["\\media\\big.bin"] = big;
    ArchiveServerFixture server(entries);
    ASSERT_TRUE(server.Start());

    constexpr int kRequests = 50;
    std::atomic<int> exact{0};
    // Sized before the threads start and written one slot per thread, so no lock is needed. The
    // count of exact answers is shared and therefore atomic.
    std::vector<std::string> failures(kRequests);
    std::vector<std::thread> threads;
    for (int i = 0; i < kRequests; ++i) {
        threads.emplace_back([&, i] {
            auto client = server.Client();
            // The copies of the stored pages are made one at a time, so the last answer may wait for
            // all the others (long under a sanitizer).
            client.set_read_timeout(600);
            auto result = client.Get("/media/big.bin", HeadersFor(TokenHeader::Right));
            if (!result)
                failures[i] = httplib::to_string(result.error());
            else if (result->status != 200 || result->body != big)
                failures[i] =
                    "status " + std::to_string(result->status) + ", " + std::to_string(result->body.size()) + " bytes";
            else
                ++exact;
        });
    }
    for (auto &t : threads)
        t.join();
    for (int i = 0; i < kRequests; ++i)
        EXPECT_TRUE(failures[i].empty()) << "request " << i << ": " << failures[i];
    EXPECT_EQ(exact.load(), kRequests);
}

// What the main window hands the handler, over an archive and a lock of the test's own.
ArchiveServeState StateOver(TArchiveFileSystem &archive, std::mutex &lock)
{
    // The state holds pointers, not copies: archive and lock must outlive the calls made with it,
    // and a thread that changes the archive has to take the same lock.
    ArchiveServeState state;
    state.AppToken = ArchiveServerFixture::kToken;
    state.ArchiveLock = &lock;
    state.Archive = &archive;
    return state;
}

// Where the pages cannot be deciphered outside the lock as plain bytes, the export under the lock
// answers, with the message it raises.
TEST(ArchiveServerSafety, WhatTheCopyCannotAnswerIsExportedUnderTheLock)
{
    // A whole block stream as its writer makes it (a 233-byte header, then one block of 10 bytes), at a
    // level no codec here reads.
    std::string blocked(233 + 16 + 10, '\0');
    const char signature[8] = {0x51, 0x56, 0x43, 0x53, 0x08, 0x00, 0x00, 0x00};
    std::memcpy(blocked.data(), signature, 8);
    const auto put32 = [&](size_t at, uint32_t value) { std::memcpy(blocked.data() + at, &value, 4); };
    put32(8, 1572864);         // the block size of level 5
    put32(16, 1);              // one block
    put32(20, 0x40000000);     // version 2.0
    blocked[24] = 5;           // a compression level other than none
    put32(233, 10);            // packed size
    put32(237, 10);            // true size
    // 233 for the header, 16 for the fields before the data and 10 for the data make 259, the
    // length of the whole string; the data begins at 249.
    put32(245, 233 + 16 + 10); // the block's end
    std::fill(blocked.begin() + 249, blocked.end(), 'x');
    // 4064 is a 4096-byte page less the 32 bytes spoilPage skips, so the content spreads over
    // about 40 pages and the search below has many to hit.
    const std::string spoilt = PatternBytes(40 * 4064, 21);
    ArchiveServerFixture fixture({{"\\blocked.bin", blocked}, {"\\spoilt.bin", spoilt}});
    // Spoil one byte of one of spoilt.bin's pages: the last page, from the end, whose change still lets
    // the archive open and makes the export of spoilt.bin fail (where the directory and the maps lie
    // among the data pages varies from run to run).
    const auto spoilPage = [&](std::streamoff page, char byte) {
        std::fstream file(fixture.ArchivePath(), std::ios::in | std::ios::out | std::ios::binary);
        // Byte 100 after the 32 skipped at the start of the page: page 3 gives offset 12420.
        file.seekg(page * 4096 + 32 + 100);
        char was = 0;
        file.get(was);
        // Reading moved the position, and a file stream needs a seek between reading and writing.
        file.seekp(page * 4096 + 32 + 100);
        // The byte changes in either case: 0x5A over 0x5A is written as 0xA5. When called with the
        // old byte to undo this, it finds a different one in place and writes the old byte back as
        // given.
        file.put(byte == was ? static_cast<char>(~byte) : byte);
        return was;
    };
    // Opens the file afresh each time, since an archive already held in memory would not see the
    // spoilt byte. False means either that the archive did not open or that the export went
    // through.
    const auto exportFails = [&] {
        std::unique_ptr<TArchiveFileSystem> reopened;
        try {
            reopened = fixture.Reopen(0);
        } catch (const std::exception &) {
            return false; // a page the opening reads
        }
        try {
            TMemoryStream stream;
            reopened->ExportToStream(u"\\spoilt.bin", stream);
        } catch (const std::exception &) {
            return true;
        }
        return false;
    };
    bool found = false;
    // Page 0 is left out. The loop ends with the fitting page still spoilt; the other pages tried
    // have their byte back, so the damage stays in one page.
    for (auto page = static_cast<std::streamoff>(std::filesystem::file_size(fixture.ArchivePath()) / 4096) - 1;
         page > 0 && !found; --page) {
        const char was = spoilPage(page, '\x5A');
        found = exportFails();
        if (!found)
            spoilPage(page, was);
    }
    ASSERT_TRUE(found) << "no page of spoilt.bin found";
    std::unique_ptr<TArchiveFileSystem> archive = fixture.Reopen(0);
    std::mutex lock;
    const ArchiveServeState state = StateOver(*archive, lock);
    for (const char *name : {"blocked.bin", "spoilt.bin"}) {
        SCOPED_TRACE(name);
        // The direct export gives the text to expect, so the test does not fix the wording. An
        // empty text would mean that nothing was raised and there is nothing to compare.
        std::string raised;
        try {
            TMemoryStream stream;
            archive->ExportToStream(Utf8ToUtf16(std::string("\\") + name), stream);
        } catch (const std::exception &e) {
            raised = e.what();
        }
        ASSERT_FALSE(raised.empty());
        HttpRequestInfo request;
        request.Command = "GET";
        request.Document = std::string("/") + name;
        request.RawHeaders = {{"X-App-Token", ArchiveServerFixture::kToken}};
        HttpResponseInfo answer;
        // Called without a server and with `lock` free, since the handler is to take it for the
        // export.
        IdHTTPServer1CommandGet(state, request, answer);
        EXPECT_EQ(answer.ResponseNo, 500);
        EXPECT_EQ(answer.ContentText, "500 Internal Server Error\r\n" + raised);
    }
}

// Requests decipher outside the archive lock while another thread rewrites, adds and deletes files
// under it (the archive held in memory, as the program holds its own, but writable): every answer is
// one whole version of the file. Run under ThreadSanitizer, this shows that nothing outside the lock
// touches what the writer changes.
TEST(ArchiveServerLoad, RequestsOutsideTheLockWhileAWriterChangesTheArchive)
{
    const std::string stable = PatternBytes(300 * 1024 + 17, 11);
    // The versions differ in length, 20480 and 33797 bytes, as well as in content, so an answer
    // mixed from both or cut short equals neither.
    const std::string versions[2] = {PatternBytes(20 * 1024, 12), PatternBytes(33 * 1024 + 5, 13)};
    ArchiveServerFixture fixture({{"\\stable.bin", stable}, {"\\moving.bin", versions[0]}});
    std::unique_ptr<TArchiveFileSystem> writable = fixture.Reopen(2);
    std::mutex lock;
    const ArchiveServeState state = StateOver(*writable, lock);

    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int round = 0; !done.load(); ++round) {
            // Held for the whole round. The streams are declared after the guard, so they are
            // destroyed before the lock is released.
            std::lock_guard<std::mutex> guard(lock);
            // The archive starts with versions[0], so round 0 writes versions[1] and each round
            // brings a real change.
            const std::string &next = versions[(round + 1) % 2];
            TArcFileStream stream(writable.get(), u"\\moving.bin", kArcModeCreate, {}, {}, {}, arcNone);
            stream.WriteBuffer(next.data(), static_cast<int64_t>(next.size()));
            const std::u16string extra = u"\\extra" + Utf8ToUtf16(std::to_string(round % 3)) + u".bin";
            // A delete that reports false is taken to mean the file is not there, and it is added.
            // Rounds 0 to 2 add the three extra files, rounds 3 to 5 delete them, and so on.
            if (!writable->DeleteFile(extra)) {
                TArcFileStream added(writable.get(), extra, kArcModeCreate, {}, {}, {}, arcNone);
                // At most 11999 bytes, within the 307217 of `stable`.
                added.WriteBuffer(stable.data(), 5000 + round % 7000);
            }
        }
    });

    constexpr int kReaders = 6;
    constexpr int kRequests = 60;
    std::vector<std::string> failures(kReaders);
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&, r] {
            for (int i = 0; i < kRequests && failures[r].empty(); ++i) {
                HttpRequestInfo request;
                request.Command = "GET";
                // Neighbouring readers start on different files: reader 0 asks for stable.bin
                // first, reader 1 for moving.bin.
                request.Document = (i + r) % 2 == 0 ? "/stable.bin" : "/moving.bin";
                request.RawHeaders = {{"X-App-Token", ArchiveServerFixture::kToken}};
                HttpResponseInfo answer;
                IdHTTPServer1CommandGet(state, request, answer);
                // An answer without a stream, such as an error text, counts as an empty body and
                // fails the check below. The reference keeps the temporary vector alive.
                const auto &bytes = answer.ContentStream ? answer.ContentStream->Data() : std::vector<uint8_t>{};
                const std::string body(bytes.begin(), bytes.end());
                const bool whole =
                    request.Document == "/stable.bin" ? body == stable : body == versions[0] || body == versions[1];
                if (answer.ResponseNo != 200 || !whole)
                    failures[r] = request.Document + ": status " + std::to_string(answer.ResponseNo) + ", " +
                        std::to_string(body.size()) + " bytes " + answer.ContentText;
            }
        });
    }
    for (auto &t : readers)
        t.join();
    // Set only after the readers are done, so the writer goes on changing files until their last
    // request. It has to be joined before the archive and the lock it uses go out of scope.
    done = true;
    writer.join();
    for (int r = 0; r < kReaders; ++r)
        EXPECT_TRUE(failures[r].empty()) << "reader " << r << ": " << failures[r];
}

TEST(LocalHttpServer, BindsOnlyAFreePortAndStopsAnswering)
{
    ArchiveServerFixture first(ArchiveEntries());
    ASSERT_TRUE(first.Start());
    const int port = first.Port();
    ASSERT_GT(port, 0);

    LocalHttpServer second;
    second.SetPort(port);
    // With a handler set, the refusal below cannot come from a missing one; noHandler is the
    // reverse, a free port without a handler.
    second.OnCommandGet = [](const HttpRequestInfo &, HttpResponseInfo &) {};
    EXPECT_FALSE(second.Activate()) << "a taken port must not be shared";
    EXPECT_FALSE(second.Active());

    LocalHttpServer noHandler;
    noHandler.SetPort(0);
    EXPECT_FALSE(noHandler.Activate());

    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(true);
    // Made with keep-alive before the stop, so the request after it must fail on the old
    // connection and on a new one alike.
    ASSERT_TRUE(client.Get("/", HeadersFor(TokenHeader::Right)));
    first.Stop();
    client.set_connection_timeout(1);
    auto afterStop = client.Get("/", HeadersFor(TokenHeader::Right));
    EXPECT_FALSE(afterStop) << "status " << afterStop->status;
}

// The kernel wakes the same few threads for most new connections; left to it, requests of many
// connections queue on one thread while the others idle. A few connections keep to the first half of
// the threads; once each of those holds HttpLoopGroup::kSecondHalfAfter, the rest take theirs and then
// every thread the same share.
TEST(LocalHttpServer, SpreadsKeptConnectionsOverHalfItsThreadsThenAll)
{
    LocalHttpServer server;
    server.SetPort(0);
    HttpLimits patient;
    patient.IdleMillis = 600000; // the first connections wait while the later ones are made
    server.SetLimits(patient);
    server.OnCommandGet = [](const HttpRequestInfo &, HttpResponseInfo &answer) {
        answer.ResponseNo = 200;
        // The answer names the thread that made it, which lets the test count connections per
        // thread.
        answer.ContentText = std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id()));
    };
    ASSERT_TRUE(server.Activate());
    const size_t threads = server.ConnectionThreadCount();
    ASSERT_GE(threads, 2u);
    // Rounded up: with 5 threads the first half is 3, with 8 it is 4.
    const size_t firstHalf = (threads + 1) / 2;
    const size_t spill = HttpLoopGroup::kSecondHalfAfter;

    // Kept connections made one after another, each asked once; then each asked again.
    std::vector<std::unique_ptr<httplib::Client>> clients;
    std::map<std::string, size_t> perThread;
    // Takes the total to reach, not the number to add. Each connection is answered before the next
    // is made, so the earlier ones are in place when a thread is chosen. A failed ASSERT leaves
    // only the lambda, not the test.
    auto connectUpTo = [&](size_t total) {
        while (clients.size() < total) {
            clients.push_back(std::make_unique<httplib::Client>("127.0.0.1", server.Port()));
            clients.back()->set_keep_alive(true);
            auto answer = clients.back()->Get("/");
            ASSERT_TRUE(answer) << "connection " << clients.size();
            ++perThread[answer->body];
        }
    };
    // Connections per thread that serves any, fewest first.
    auto counts = [&] {
        // Threads without a connection are not in the map, so the length of the result tells how
        // many threads serve.
        std::vector<size_t> each;
        for (const auto &[thread, count] : perThread)
            each.push_back(count);
        std::sort(each.begin(), each.end());
        return each;
    };

    // With 8 threads the steps go to 8 connections, then 4 times `spill`, then 8 times (`spill` +
    // 2): 2 each on 4 threads, `spill` each on 4 threads, and `spill` + 2 on all 8.
    connectUpTo(2 * firstHalf);
    EXPECT_EQ(counts(), std::vector<size_t>(firstHalf, 2)) << "two on each thread of the first half";
    connectUpTo(firstHalf * spill);
    EXPECT_EQ(counts(), std::vector<size_t>(firstHalf, spill)) << "the first half only, up to its share";
    connectUpTo(threads * (spill + 2));
    EXPECT_EQ(counts(), std::vector<size_t>(threads, spill + 2)) << "every thread the same share";

    for (size_t i = 0; i < clients.size(); ++i) {
        auto again = clients[i]->Get("/");
        ASSERT_TRUE(again) << "connection " << i;
        EXPECT_EQ(perThread.count(again->body), 1u) << "connection " << i << " moved to another thread";
    }
    server.Deactivate();
}

} // namespace

namespace {

TEST(RunServer, ListensOnlyOnTheLoopbackBindingOnceActivated)
{
    ArchiveServerFixture archive(ArchiveEntries());
    const ArchiveServeState state = archive.DefaultState();

    BindLocalHttpServer(QStringLiteral("0.0.0.0"), 0);
    EXPECT_FALSE(ActivateLocalHttpServer(state));
    EXPECT_FALSE(LocalHttpServerActive());

    BindLocalHttpServer(QStringLiteral("127.0.0.1"), 0);
    ASSERT_TRUE(ActivateLocalHttpServer(state));
    EXPECT_TRUE(LocalHttpServerActive());
    // Bound with port 0, so the real number is known only after the activation.
    const int port = LocalHttpServerPort();
    ASSERT_GT(port, 0);

    httplib::Client client("127.0.0.1", port);
    auto page = client.Get("/Kzt3rPbx71mWq0h.html", HeadersFor(TokenHeader::Right));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->body, ArchiveEntries().at("\\index.html"));

    // Has to come before the test ends, as the state handed over points into `archive`.
    DeactivateLocalHttpServer();
    EXPECT_FALSE(LocalHttpServerActive());
    client.set_connection_timeout(1);
    EXPECT_FALSE(client.Get("/Kzt3rPbx71mWq0h.html", HeadersFor(TokenHeader::Right)));
}

} // namespace
