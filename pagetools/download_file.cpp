#include "pagetools/page_tools.h"

#include "pagetools/bridge_work.h"
#include "pagetools/tool_paths.h"
#include "platform/app_paths.h"
#include "platform/http_client_policy.h"
#include "platform/program_log.h"
#include "platform/ui_thread.h"

#include <QFile>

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

// The body goes into the target file, which is created when the answer's body starts (or, for an empty
// body, after the transfer), so that an address that cannot be reached leaves no file behind.
struct Transfer {
    QFile file;
    bool opened = false;
    QString writeError; // set when the file could not be created or written
    qint64 limit = 0;
    qint64 received = 0;
    bool tooLarge = false;

    bool Open()
    {
        if (opened)
            return true;
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            writeError = file.errorString();
            return false;
        }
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
    if (transfer->file.write(data, static_cast<qint64>(bytes)) != static_cast<qint64>(bytes)) {
        transfer->writeError = transfer->file.errorString();
        return 0;
    }
    return bytes;
}

// Fetches into `target`; the log lines tell what happened. Any thread; a transfer that `stop` ended
// leaves no file and no line (its waiter says why it ended).
void Fetch(const QString &url, const QString &target, qint64 maxBytes, const std::atomic<bool> &stop)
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
        AppendLog(QStringLiteral("DownloadFile: InternetOpen failed"));
        return;
    }
    const QByteArray address = url.toUtf8();
    Transfer transfer;
    transfer.file.setFileName(target);
    transfer.limit = maxBytes;
    char error[CURL_ERROR_SIZE] = {};
    CURL *h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, address.constData());
    curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReadBufferBytes);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    // A declared length over the limit is refused before the file is made.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(transfer.limit));

    const CURLcode rc = curl_easy_perform(h);
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
        // Half a file would pass for the download.
        if (transfer.opened)
            transfer.file.remove();
        return;
    }
    if (rc == CURLE_OPERATION_TIMEDOUT)
        AppendLog(QStringLiteral("DownloadFile: ") + QString::fromUtf8(error) + QStringLiteral(": ") + url);
    if (transfer.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
        // A page may name any address: a body past the limit must not fill the disk, and half of it is
        // of no use.
        if (transfer.opened)
            transfer.file.remove();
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
        // The answer broke off; what arrived stays in the file.
        transfer.Open();
        AppendLog(QStringLiteral("DownloadFile: InternetReadFile failed"));
        failed = true;
    }
    if (transfer.opened)
        transfer.file.close();
    if (failed)
        AppendLog(QStringLiteral("DownloadFile failed: ") + url);
    else
        AppendLog(QStringLiteral("DownloadFile OK: ") + target);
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
        const QString stopped =
            RunBridgeWork([&](const std::atomic<bool> &stop) { Fetch(url, target, maxBytes, stop); },
                          std::chrono::milliseconds(kTotalLimitMs + kConnectTimeoutMs));
        if (!stopped.isEmpty()) {
            AppendLog(QStringLiteral("DownloadFile stopped, ") + stopped + QStringLiteral(": ") + url);
            AppendLog(QStringLiteral("DownloadFile failed: ") + url);
        }
    } catch (const std::exception &e) {
        AppendLog(QStringLiteral("DownloadFile exception: ") + QString::fromUtf8(e.what()));
    }
}
