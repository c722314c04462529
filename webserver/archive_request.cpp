#include "webserver/archive_request.h"

#include "archive/archive_file_system.h"
#include "archive/cipher/arc_trace.h"
#include "archive/host/host_codepage.h"
#include "archive/streams/stored_file_export.h"
#include "platform/fd_write.h"
#include "webserver/http_trace.h"

#include <openssl/crypto.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <shared_mutex>
#include <stdexcept>
#include <unordered_map>

// The files served from an archive held in memory for reading only, by served path, with where their pages
// lie: such an archive cannot change while it is open, so a path found once is answered again without the
// archive lock. Paths are never dropped; past kMostViews of them new ones take the locked road, so that
// requests for many spellings of a name cannot make it grow without end. The deciphered text of a large
// file served again is kept too, in a sealed in-memory file the kernel sends without a copy; the set
// lives as long as the server's state, which the open archive outlives.
class ServedFileViews
{
public:
    static constexpr size_t kMostViews = 4096;

    std::shared_ptr<const StoredFileView> Find(const std::string &path) const
    {
        std::shared_lock lock(mutex_);
        const auto found = views_.find(path);
        return found == views_.end() ? nullptr : found->second;
    }

    void Add(const std::string &path, std::shared_ptr<const StoredFileView> view)
    {
        std::unique_lock lock(mutex_);
        if (views_.size() < kMostViews)
            views_.emplace(path, std::move(view));
    }

    // The deciphered answer kept for a path, null when none is.
    std::shared_ptr<const HttpFileBody> FindBody(const std::string &path) const
    {
        std::shared_lock lock(mutex_);
        const auto found = bodies_.find(path);
        return found == bodies_.end() ? nullptr : found->second;
    }

    // Keeps a large answer deciphered while the room lasts (kMostBodyBytes, kMostBodies descriptors); a
    // smaller one is deciphered again each time, which costs less than a kept file's system calls.
    bool WantsBody(size_t size) const
    {
        std::shared_lock lock(mutex_);
        return size >= kLeastBodyBytes && bodyBytes_ + size <= kMostBodyBytes && bodies_.size() < kMostBodies;
    }

    void AddBody(const std::string &path, std::shared_ptr<const HttpFileBody> body)
    {
        std::unique_lock lock(mutex_);
        if (bodies_.count(path) != 0 || bodyBytes_ + body->Size > kMostBodyBytes || bodies_.size() >= kMostBodies)
            return;
        bodyBytes_ += body->Size;
        bodies_.emplace(path, std::move(body));
    }

private:
    static constexpr size_t kLeastBodyBytes = size_t{64} << 10;
    static constexpr size_t kMostBodyBytes = size_t{64} << 20;
    static constexpr size_t kMostBodies = 64;

    mutable std::shared_mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<const StoredFileView>> views_;
    std::unordered_map<std::string, std::shared_ptr<const HttpFileBody>> bodies_;
    size_t bodyBytes_ = 0;
};

std::shared_ptr<ServedFileViews> NewServedFileViews() { return std::make_shared<ServedFileViews>(); }

namespace {

constexpr std::string_view kTokenHeader = "X-App-Token";
// The largest page copy a connection thread keeps for its next export.
constexpr size_t kKeptCopyBytes = size_t{8} << 20;

struct PathMapping {
    std::string_view Requested;
    std::string_view Served;
};
// Tried in order; a mapped path matches no later entry.
constexpr PathMapping kPathMappings[] = {
    {"\\", "\\404.html"},
    {"\\index.html", "\\404.html"},
    {"\\index.htm", "\\404.html"},
    {"\\Kzt3rPbx71mWq0h.html", "\\index.html"},
};

struct ContentTypeEntry {
    std::string_view Extension;
    std::string_view ContentType;
};
constexpr ContentTypeEntry kContentTypes[] = {
    {".html", "text/html"}, {".htm", "text/html"},  {".css", "text/css"},    {".js", "text/javascript"},
    {".png", "image/png"},  {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".gif", "image/gif"},
};

std::string LowerAscii(std::string_view text)
{
    std::string lowered(text);
    for (char &c : lowered) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
}

// A sealed in-memory file holding the stream's bytes; null when one cannot be made.
std::shared_ptr<const HttpFileBody> SealedBody(TMemoryStream &stream)
{
    auto body = std::make_shared<HttpFileBody>();
    body->Fd.reset(::memfd_create("quorvel-answer", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    body->Size = static_cast<size_t>(stream.GetSize());
    if (!body->Fd)
        return nullptr;
    if (!WriteAllToFd(body->Fd.get(), stream.Memory(), body->Size))
        return nullptr;
    if (::fcntl(body->Fd.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0)
        return nullptr;
    return body;
}

// Looks the path up and exports it into stream. Under the lock only the lookup and a copy of the stored
// pages; checking and deciphering them, the bulk of the work, runs outside it, so that requests do
// not wait for each other's exports. A file served before from an archive held in memory for reading
// needs neither: its pages are read where they lie. What neither can answer is exported under the lock.
bool ExportOutsideTheLock(const ArchiveServeState &Form, const std::string &path,
                          std::unique_ptr<TMemoryStream> &stream, std::shared_ptr<const HttpFileBody> &body)
{
    // With the archive's tracing on, its own road writes its lines.
    const std::shared_ptr<const StoredFileView> served =
        Form.Views && ArcTraceHook() == nullptr ? Form.Views->Find(path) : nullptr;
    bool decoded = false;
    if (served) {
        HttpTrace("HTTP ARC Export START File=[" + path + "]");
        // The archive's stored pages cannot change while it is open, so neither can their deciphered text.
        body = Form.Views->FindBody(path);
        if (body) {
            HttpTrace("HTTP ARC Export OK File=[" + path + "] Size=" + std::to_string(body->Size));
            return true;
        }
        decoded = DecodeStoredFile(*served, *stream);
        if (decoded && Form.Views->WantsBody(static_cast<size_t>(stream->GetSize()))) {
            if (auto sealed = SealedBody(*stream))
                Form.Views->AddBody(path, std::move(sealed));
        }
    } else {
        const std::u16string name = Utf8ToUtf16(path);
        // Each connection thread copies into memory it already has: a burst of large answers would otherwise
        // hold the lock for a page fault per page of each, and every other request would wait behind them.
        static thread_local StoredFileCopy copy;
        StoredFileView view;
        bool viewed = false;
        bool copied = false;
        {
            std::lock_guard<std::mutex> lock(*Form.ArchiveLock);
            if (!Form.Archive->FileExists(name))
                return false;
            HttpTrace("HTTP ARC Export START File=[" + path + "]");
            viewed = Form.Views && Form.Archive->ViewStoredFile(name, view);
            if (!viewed)
                copied = Form.Archive->CopyStoredFile(name, copy);
        }
        if (viewed) {
            decoded = DecodeStoredFile(view, *stream);
            if (decoded)
                Form.Views->Add(path, std::make_shared<const StoredFileView>(std::move(view)));
        } else if (copied) {
            decoded = DecodeStoredFile(copy, *stream);
        }
        if (copy.Capacity > kKeptCopyBytes)
            copy = StoredFileCopy{};
    }
    if (!decoded) {
        stream = std::make_unique<TMemoryStream>();
        std::lock_guard<std::mutex> lock(*Form.ArchiveLock);
        Form.Archive->ExportToStream(Utf8ToUtf16(path), *stream);
    }
    HttpTrace("HTTP ARC Export OK File=[" + path + "] Size=" + std::to_string(stream->GetSize()));
    return true;
}

void SetTextAnswer(HttpResponseInfo &answer, int status, std::string text)
{
    answer.ResponseNo = status;
    answer.ContentType = "text/plain";
    answer.CharSet = "utf-8";
    answer.ContentText = std::move(text);
}

} // namespace

bool AppTokenMatches(std::string_view sent, std::string_view expected)
{
    // An empty token would admit every request that carries no header.
    if (expected.empty() || sent.size() != expected.size())
        return false;
    return CRYPTO_memcmp(sent.data(), expected.data(), expected.size()) == 0;
}

std::string ServedArchivePath(std::string_view document)
{
    // Request paths are 8-bit text: bytes that are not UTF-8 do not survive the round trip.
    std::string path = Utf16ToUtf8(Utf8ToUtf16(document));
    for (char &c : path) {
        if (c == '/')
            c = '\\';
    }
    for (const auto &mapping : kPathMappings) {
        if (path == mapping.Requested)
            return std::string(mapping.Served);
    }
    return path;
}

std::string ContentTypeForPath(std::string_view path)
{
    const size_t segment = path.find_last_of('\\');
    const size_t dot = path.find_last_of('.');
    std::string extension;
    if (dot != std::string_view::npos && (segment == std::string_view::npos || dot > segment))
        extension = LowerAscii(path.substr(dot));
    for (const auto &entry : kContentTypes) {
        if (extension == entry.Extension)
            return std::string(entry.ContentType);
    }
    return "application/octet-stream";
}

void IdHTTPServer1CommandGet(const ArchiveServeState &Form, const HttpRequestInfo &ARequestInfo,
                             HttpResponseInfo &AResponseInfo)
{
    if (!AppTokenMatches(ARequestInfo.HeaderValue(kTokenHeader), Form.AppToken)) {
        AResponseInfo.ResponseNo = 403;
        AResponseInfo.ContentText = "Forbidden";
        return;
    }

    std::string path;
    try {
        auto stream = std::make_unique<TMemoryStream>();
        path = ServedArchivePath(ARequestInfo.Document);
        HttpTrace("HTTP GET START File=[" + path + "]");

        // No stored name holds a NUL; looking one up would only find the name cut at it.
        const bool lookUp = path.find('\0') == std::string::npos;
        if (lookUp && (Form.Archive == nullptr || Form.ArchiveLock == nullptr))
            throw std::runtime_error("The data archive is not open.");

        std::shared_ptr<const HttpFileBody> body;
        const bool found = lookUp && ExportOutsideTheLock(Form, path, stream, body);

        if (!found) {
            stream.reset();
            SetTextAnswer(AResponseInfo, 404, "404 Not Found");
            HttpTrace("HTTP GET 404 File=[" + path + "]");
            return;
        }

        stream->SetPosition(0);
        AResponseInfo.ContentType = ContentTypeForPath(path);
        AResponseInfo.CharSet = "utf-8";
        AResponseInfo.ResponseNo = 200;
        if (body)
            AResponseInfo.ContentFile = std::move(body);
        else
            AResponseInfo.ContentStream = std::move(stream);
        HttpTrace("HTTP GET OK File=[" + path + "]");
    } catch (const std::exception &e) {
        HttpTrace("HTTP GET EXCEPTION File=[" + path + "] Message=[" + e.what() + "]");
        AResponseInfo.ContentStream.reset();
        SetTextAnswer(AResponseInfo, 500, std::string("500 Internal Server Error\r\n") + e.what());
    } catch (...) {
        HttpTrace("HTTP GET EXCEPTION File=[" + path + "] Message=[]");
        AResponseInfo.ContentStream.reset();
        SetTextAnswer(AResponseInfo, 500, "500 Internal Server Error\r\n");
    }
}
