#include "pagetools/page_tools.h"

#include "pagetools/bridge_work.h"
#include "pagetools/tool_paths.h"
#include "platform/app_paths.h"
#include "platform/atomic_file.h"
#include "platform/http_transfer.h"
#include "platform/program_log.h"
#include "platform/run_outcome.h"
#include "platform/ui_thread.h"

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
    HttpTransferResult answer;
    bool errorStatus = false; // the answer's status was an error: its body was not taken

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

// Fetches into the file beside the transfer's target. Any thread; logs nothing: whether the download
// counts, and what the log says of it, is decided once it has ended (Finish).
void Fetch(const QString &url, Transfer &transfer, const std::atomic<bool> &stop)
{
    HttpTransferRequest request;
    request.policy.maxRedirects = 10;
    request.policy.connectTimeoutMs = kConnectTimeoutMs;
    // A download may be large: it ends when it stalls, and only after a long time when it does not.
    request.policy.stallSeconds = kStallSeconds;
    request.policy.totalTimeoutMs = kTotalLimitMs;
    request.policy.stop = &stop;
    request.url = url.toUtf8();
    request.userAgent = kUserAgent;
    request.bufferBytes = kReadBufferBytes;
    request.maxBodyBytes = transfer.limit;
    // An error status's body (a 404 page) is not the file asked for: the transfer ends before any of it
    // is written, and the old file stays.
    request.onBodyStart = [&transfer](long status) {
        transfer.errorStatus = status >= 400;
        return !transfer.errorStatus;
    };
    request.sink = [&transfer](const char *data, size_t bytes) {
        return transfer.Open() && transfer.file.Write(data, bytes, &transfer.writeError);
    };
    transfer.answer = HttpTransfer(request);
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
    const HttpTransferResult &answer = transfer.answer;
    if (answer.end == HttpTransferEnd::NoClient) {
        AppendLog(QStringLiteral("DownloadFile: InternetOpen failed"));
        return QStringLiteral("InternetOpen failed");
    }
    if (answer.end == HttpTransferEnd::Stopped)
        return QStringLiteral("stopped"); // only a stop ends a transfer so, and its waiter says why
    if (transfer.errorStatus || answer.status >= 400) {
        const QString why = QStringLiteral("the server answered HTTP %1").arg(answer.status);
        AppendLog(QStringLiteral("DownloadFile: ") + why + QStringLiteral(": ") + url);
        return failed(why);
    }
    if (answer.end == HttpTransferEnd::TimedOut)
        AppendLog(QStringLiteral("DownloadFile: ") + answer.libraryError + QStringLiteral(": ") + url);
    if (answer.end == HttpTransferEnd::TooLarge) {
        // A page may name any address: a body past the limit must not fill the disk, and half of it is
        // of no use.
        const QString why = QStringLiteral("larger than %1 bytes").arg(transfer.limit);
        AppendLog(QStringLiteral("DownloadFile: ") + why + QStringLiteral(": ") + url);
        return failed(why);
    }
    const bool done = answer.end == HttpTransferEnd::Done;
    if (!done && !transfer.opened && transfer.writeError.isEmpty()) {
        // No body came: the address could not be opened (also a redirect to a refused scheme).
        AppendLog(QStringLiteral("DownloadFile: InternetOpenUrl failed: ") + url);
        return QStringLiteral("InternetOpenUrl failed: ") + answer.libraryError;
    }

    QString why;
    if (!transfer.writeError.isEmpty() || (done && !transfer.Open())) {
        why = QStringLiteral("write failed: ") + transfer.writeError;
    } else if (!done) {
        // The answer broke off: half a file would pass for the download, so the target stays as it was.
        AppendLog(QStringLiteral("DownloadFile: InternetReadFile failed"));
        return failed(QStringLiteral("InternetReadFile failed: ") + answer.libraryError);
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
