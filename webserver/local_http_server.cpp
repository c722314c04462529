#include "webserver/local_http_server.h"

#include <httplib.h>

#include <chrono>

#include <sys/socket.h>

namespace {

// Enough threads that every connection of a browser (and a few more) is served at once: a kept-alive
// connection holds its thread while it waits for the next request.
constexpr size_t kConnectionThreads = 32;
// A kept-alive connection that stays idle this long is closed; it also bounds how long Deactivate
// waits for idle connections.
constexpr time_t kKeepAliveSeconds = 1;
constexpr size_t kKeepAliveRequests = 1000;

size_t HeaderBytes(const httplib::Request &req)
{
    size_t bytes = 0;
    for (const auto &[name, value] : req.headers)
        bytes += name.size() + value.size() + 4; // ": " and CR LF
    return bytes;
}

void SendAnswer(THttpResponseInfo &answer, httplib::Response &res)
{
    res.status = answer.ResponseNo;
    const std::string contentType = answer.ContentTypeHeader();
    if (!answer.ContentStream) {
        res.body = std::move(answer.ContentText);
        if (!contentType.empty())
            res.set_header("Content-Type", contentType);
        return;
    }
    // The stream goes to the library, which frees it once the body has been written.
    std::shared_ptr<TMemoryStream> stream(answer.ContentStream.release());
    const int64_t start = stream->GetPosition();
    const int64_t end = stream->GetSize();
    const size_t length = start < end ? static_cast<size_t>(end - start) : 0;
    if (length == 0) {
        if (!contentType.empty())
            res.set_header("Content-Type", contentType);
        return;
    }
    res.set_content_provider(
        length, contentType,
        [stream, start](size_t offset, size_t count, httplib::DataSink &sink) {
            const auto *bytes = reinterpret_cast<const char *>(stream->Memory()) + start;
            return sink.write(bytes + offset, count);
        },
        [stream](bool) mutable { stream.reset(); });
    if (contentType.empty())
        res.headers.erase("Content-Type");
}

} // namespace

TLocalHttpServer::TLocalHttpServer() = default;

TLocalHttpServer::~TLocalHttpServer() { Deactivate(); }

bool TLocalHttpServer::Activate()
{
    if (m_server)
        return true;
    if (!OnCommandGet)
        return false;

    auto server = std::make_unique<httplib::Server>();
    server->new_task_queue = [] { return new httplib::ThreadPool(kConnectionThreads); };
    server->set_tcp_nodelay(true);
    // The library's default also sets SO_REUSEPORT, which would let another program of the same user
    // bind the port beside us and take a share of the requests, tokens included.
    server->set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    server->set_keep_alive_timeout(kKeepAliveSeconds);
    server->set_keep_alive_max_count(kKeepAliveRequests);
    server->set_payload_max_length(kMaxBodyBytes);

    // Copied, so the connection threads never read the member the owner may reassign.
    auto dispatch = [handler = OnCommandGet](const httplib::Request &req, httplib::Response &res) {
        if (HeaderBytes(req) > kMaxHeaderBytes) {
            res.status = 431;
            res.set_content("Request Header Fields Too Large", "text/plain");
            return;
        }
        THttpRequestInfo request;
        request.Command = req.method;
        request.Document = req.path;
        request.RawHeaders.assign(req.headers.begin(), req.headers.end());
        // Whole files only: the library would cut a 200 answer to the asked range without saying so.
        // The request object is the library's own, not const where it was made.
        const_cast<httplib::Request &>(req).ranges.clear();
        THttpResponseInfo answer;
        handler(request, answer);
        SendAnswer(answer, res);
    };
    // Every path, control characters included; HEAD is answered through the GET route without its body.
    static const char *const kAnyPath = R"([\s\S]*)";
    server->Get(kAnyPath, dispatch);
    server->Post(kAnyPath, dispatch);

    int bound = 0;
    if (m_port == 0)
        bound = server->bind_to_any_port(kAddress);
    else if (server->bind_to_port(kAddress, m_port))
        bound = m_port;
    if (bound <= 0)
        return false;

    m_server = std::move(server);
    m_boundPort = bound;
    m_acceptThread = std::thread([server = m_server.get()] { server->listen_after_bind(); });
    // The library's stop() only reaches a server whose accept loop has begun; connections made
    // before that wait in the listen queue.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!m_server->is_running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

void TLocalHttpServer::Deactivate()
{
    if (!m_server)
        return;
    m_server->stop();
    if (m_acceptThread.joinable())
        m_acceptThread.join();
    m_server.reset();
    m_boundPort = 0;
}
