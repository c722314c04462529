#include "pagetools/page_tools.h"

#include "pagetools/bridge_work.h"
#include "pagetools/tool_paths.h"
#include "platform/app_paths.h"
#include "platform/atomic_file.h"
#include "platform/http_client_policy.h"
#include "platform/program_log.h"
#include "platform/ui_thread.h"

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <stdexcept>

namespace {

constexpr const char *kUserAgent = "Vantorel/1.0";
constexpr long kConnectTimeoutMs = 30000;
// A transfer that moves less than one byte per second for this long has stalled.
constexpr long kStallSeconds = 60;
// However it trickles in, a download ends after this time: a page may name a server that sends a byte a
// second for ever.
constexpr long kTotalLimitMs = 30L * 60 * 1000;
constexpr long kReadBufferBytes = 65536;

// The body goes into a file beside the target, made when the answer's body starts (or, for an empty body,
// after the transfer), so that an address that cannot be reached leaves nothing behind; only a whole
// download is put in the target's place, and a failed or stopped one leaves the target as it was. The
// transfer's thread fills it; the UI thread reads it once the transfer has ended.
struct Transfer {
    QString target;
    AtomicFileWriter file;
    bool opened = false;
    QString writeError; // set when the file could not be created or written
    qint64 limit = 0;
    qint64 received = 0;
    bool tooLarge = false;
    bool noClient = false;
    CURLcode rc = CURLE_OK;
    char error[CURL_ERROR_SIZE] = {};

    bool Open()
    {
        if (opened)
            return true;
        if (!file.Open(target, &writeError))
            return false;
        opened = true;
        return true;
    }
};

size_t WriteBody(char *data, size_t size, size_t count, void *user)
{
    auto *transfer = static_cast<Transfer *>(user);
    const size_t bytes = size * count;
    if (transfer->received + static_cast<qint64>(bytes) > transfer->limit) {
        transfer->tooLarge = true;
        return 0;
    }
    transfer->received += static_cast<qint64>(bytes);
    if (!transfer->Open())
        return 0;
    if (!transfer->file.Write(data, bytes, &transfer->writeError))
        return 0;
    return bytes;
}

// Fetches into the file beside the transfer's target. Any thread; logs nothing: whether the download
// counts, and what the log says of it, is decided once it has ended (Finish).
void Fetch(const QString &url, Transfer &transfer, const std::atomic<bool> &stop)
{
    HttpClientPolicy policy;
    policy.maxRedirects = 10;
    policy.connectTimeoutMs = kConnectTimeoutMs;
    // A download may be large: it ends when it stalls, and only after a long time when it does not.
    policy.stallSeconds = kStallSeconds;
    policy.totalTimeoutMs = kTotalLimitMs;
    policy.stop = &stop;
    const HttpClientHandle curl = NewHttpClient(policy, nullptr);
    if (!curl) {
        transfer.noClient = true;
        return;
    }
    const QByteArray address = url.toUtf8();
    CURL *h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, address.constData());
    curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReadBufferBytes);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, transfer.error);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    // A declared length over the limit is refused before the file is made.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(transfer.limit));
    transfer.rc = curl_easy_perform(h);
}

// Puts a whole download in place and logs what became of it. UI thread, after the transfer ran to its end;
// the file beside the target goes unless it was put in place.
void Finish(const QString &url, Transfer &transfer)
{
    if (transfer.noClient) {
        AppendLog(QStringLiteral("DownloadFile: InternetOpen failed"));
        return;
    }
    const CURLcode rc = transfer.rc;
    if (rc == CURLE_ABORTED_BY_CALLBACK)
        return; // only a stop ends a transfer so, and its waiter says why
    if (rc == CURLE_OPERATION_TIMEDOUT)
        AppendLog(QStringLiteral("DownloadFile: ") + QString::fromUtf8(transfer.error) + QStringLiteral(": ") + url);
    if (transfer.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
        // A page may name any address: a body past the limit must not fill the disk, and half of it is
        // of no use.
        AppendLog(QStringLiteral("DownloadFile: larger than %1 bytes: ").arg(transfer.limit) + url);
        AppendLog(QStringLiteral("DownloadFile failed: ") + url);
        return;
    }
    if (rc != CURLE_OK && !transfer.opened && transfer.writeError.isEmpty()) {
        // No body came: the address could not be opened (also a redirect to a refused scheme).
        AppendLog(QStringLiteral("DownloadFile: InternetOpenUrl failed: ") + url);
        return;
    }

    bool failed = false;
    if (!transfer.writeError.isEmpty() || (rc == CURLE_OK && !transfer.Open())) {
        AppendLog(QStringLiteral("DownloadFile: write failed: ") + transfer.writeError);
        failed = true;
    } else if (rc != CURLE_OK) {
        // The answer broke off: half a file would pass for the download, so the target stays as it was.
        AppendLog(QStringLiteral("DownloadFile: InternetReadFile failed"));
        failed = true;
    } else if (QString why; !transfer.file.Commit(&why)) {
        AppendLog(QStringLiteral("DownloadFile: write failed: ") + why);
        failed = true;
    }
    if (failed)
        AppendLog(QStringLiteral("DownloadFile failed: ") + url);
    else
        AppendLog(QStringLiteral("DownloadFile OK: ") + transfer.target);
}

} // namespace

void DownloadFile(const QString &url, const QString &path, qint64 maxBytes)
{
    AssertUiThread("DownloadFile");
    try {
        if (url.isEmpty() || path.isEmpty()) {
            AppendLog(QStringLiteral("DownloadFile: empty url or filename"));
            return;
        }
        QString target = NativePath(path);
        if (PathFolderPart(target).isEmpty()) {
            if (HasForbiddenPathChar(target))
                throw std::invalid_argument("Illegal characters in path.");
            target = EnsureOutFolder() + u'/' + target;
        }
        // The transfer runs off the UI thread: the step's limit, a lost browser and a stop request end it
        // at once, and everything else goes on meanwhile.
        Transfer transfer;
        transfer.target = target;
        transfer.limit = maxBytes;
        const QString stopped = RunBridgeWork([&](const std::atomic<bool> &stop) { Fetch(url, transfer, stop); },
                                              std::chrono::milliseconds(kTotalLimitMs + kConnectTimeoutMs));
        if (!stopped.isEmpty()) {
            // However far the transfer got, the target stays as it was.
            AppendLog(QStringLiteral("DownloadFile stopped, ") + stopped + QStringLiteral(": ") + url);
            AppendLog(QStringLiteral("DownloadFile failed: ") + url);
            return;
        }
        Finish(url, transfer);
    } catch (const std::exception &e) {
        AppendLog(QStringLiteral("DownloadFile exception: ") + QString::fromUtf8(e.what()));
    }
}
