#include "pagetools/page_tools.h"

#include "pagetools/bridge_work.h"
#include "pagetools/tool_paths.h"
#include "platform/app_paths.h"
#include "platform/atomic_file.h"
#include "platform/http_client_policy.h"
#include "platform/program_log.h"
#include "platform/run_outcome.h"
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
    long httpStatus = 0;      // the last answer's status, after redirects; 0 when none came
    CURL *handle = nullptr;   // the transfer's client, for the status its body comes with
    bool errorStatus = false; // the answer's status was an error: its body was not taken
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
    // An error status's body (a 404 page) is not the file asked for: the transfer ends before any of it
    // is written, and the old file stays.
    if (!transfer->opened && transfer->handle != nullptr) {
        long status = 0;
        curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 400) {
            transfer->errorStatus = true;
            return 0;
        }
    }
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
    transfer.handle = h;
    transfer.rc = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &transfer.httpStatus);
}

// Puts a whole download in place and logs what became of it: empty when it is in place, otherwise why
// not. UI thread, after the transfer ran to its end; the file beside the target goes unless it was put in
// place.
QString Finish(const QString &url, Transfer &transfer)
{
    const auto failed = [&url](const QString &why) {
        AppendLog(QStringLiteral("DownloadFile failed: ") + url);
        return why;
    };
    if (transfer.noClient) {
        AppendLog(QStringLiteral("DownloadFile: InternetOpen failed"));
        return QStringLiteral("InternetOpen failed");
    }
    const CURLcode rc = transfer.rc;
    if (rc == CURLE_ABORTED_BY_CALLBACK)
        return QStringLiteral("stopped"); // only a stop ends a transfer so, and its waiter says why
    if (transfer.errorStatus || transfer.httpStatus >= 400) {
        const QString why = QStringLiteral("the server answered HTTP %1").arg(transfer.httpStatus);
        AppendLog(QStringLiteral("DownloadFile: ") + why + QStringLiteral(": ") + url);
        return failed(why);
    }
    if (rc == CURLE_OPERATION_TIMEDOUT)
        AppendLog(QStringLiteral("DownloadFile: ") + QString::fromUtf8(transfer.error) + QStringLiteral(": ") + url);
    if (transfer.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
        // A page may name any address: a body past the limit must not fill the disk, and half of it is
        // of no use.
        const QString why = QStringLiteral("larger than %1 bytes").arg(transfer.limit);
        AppendLog(QStringLiteral("DownloadFile: ") + why + QStringLiteral(": ") + url);
        return failed(why);
    }
    if (rc != CURLE_OK && !transfer.opened && transfer.writeError.isEmpty()) {
        // No body came: the address could not be opened (also a redirect to a refused scheme).
        AppendLog(QStringLiteral("DownloadFile: InternetOpenUrl failed: ") + url);
        return QStringLiteral("InternetOpenUrl failed: ") + QString::fromUtf8(transfer.error);
    }

    QString why;
    if (!transfer.writeError.isEmpty() || (rc == CURLE_OK && !transfer.Open())) {
        why = QStringLiteral("write failed: ") + transfer.writeError;
    } else if (rc != CURLE_OK) {
        // The answer broke off: half a file would pass for the download, so the target stays as it was.
        AppendLog(QStringLiteral("DownloadFile: InternetReadFile failed"));
        return failed(QStringLiteral("InternetReadFile failed: ") + QString::fromUtf8(transfer.error));
    } else if (QString commitError; !transfer.file.Commit(&commitError)) {
        why = QStringLiteral("write failed: ") + commitError;
    } else {
        AppendLog(QStringLiteral("DownloadFile OK: ") + transfer.target);
        return QString();
    }
    AppendLog(QStringLiteral("DownloadFile: ") + why);
    return failed(why);
}

// A download asked for and not written is an output the run did not write.
QString NotWritten(const QString &url, const QString &why)
{
    NoteOutputNotWritten(QStringLiteral("DownloadFile failed: ") + url + QStringLiteral(": ") + why);
    return why;
}

} // namespace

QString DownloadFile(const QString &url, const QString &path, qint64 maxBytes)
{
    AssertUiThread("DownloadFile");
    try {
        if (url.isEmpty() || path.isEmpty()) {
            AppendLog(QStringLiteral("DownloadFile: empty url or filename"));
            return NotWritten(url, QStringLiteral("empty url or filename"));
        }
        QString refusal;
        const QString target = ResolveOutputPath(path, &refusal);
        if (target.isEmpty()) {
            if (refusal == QLatin1String(kForbiddenPathCharRefusal))
                throw std::invalid_argument("Illegal characters in path.");
            AppendLog(QStringLiteral("DownloadFile: refused, ") + refusal + QStringLiteral(": ") + url);
            return NotWritten(url, refusal);
        }
        // A bare name goes into out/, made for it; any other folder is the caller's to have made.
        if (PathFolderPart(NativePath(path)).isEmpty())
            EnsureOutFolder();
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
            return NotWritten(url, QStringLiteral("stopped, ") + stopped);
        }
        if (const QString why = Finish(url, transfer); !why.isEmpty())
            return NotWritten(url, why);
        return QString();
    } catch (const std::exception &e) {
        AppendLog(QStringLiteral("DownloadFile exception: ") + QString::fromUtf8(e.what()));
        return NotWritten(url, QString::fromUtf8(e.what()));
    }
}
