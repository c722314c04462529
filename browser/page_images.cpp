/*
 * Turns page images into base64 data URLs and wraps answers as script calls for the page. An image
 * comes either from an MHTML snapshot, where FindImageInMhtml matches whole header lines and so
 * needs the text from UnfoldMhtml, or from the network through DownloadImageAsDataUrl. Both routes
 * give an empty text when they have no image.
 */
#include "browser/page_images.h"

#include "browser/navigation_guard.h"
#include "platform/http_transfer.h"
#include "platform/text_helpers.h"
#include "platform/ui_thread.h"

#include <QByteArray>

namespace {

const QString kCrLf = QStringLiteral("\r\n");

} // namespace

// A long header continues on a line that begins with a blank or tab. That character goes together
// with the line break, so a URL split over two lines joins without a gap and can be found as one
// piece.
QString UnfoldMhtml(QString mhtml)
{
    mhtml.remove(QStringLiteral("\r\n "));
    mhtml.remove(QStringLiteral("\r\n\t"));
    return mhtml;
}

QString FindImageInMhtml(const QString &mhtml, const QString &url)
{
    const qsizetype at = mhtml.indexOf(QStringLiteral("Content-Location: ") + url);
    if (at < 0)
        return {};
    // The encoding and type are looked for only in the 500 characters before the location: a match
    // at 1200 gives the window 700 to 1199, and one at 300 gives 0 to 299.
    const qsizetype windowStart = at > 500 ? at - 500 : 0;
    const QString window = mhtml.mid(windowStart, at - windowStart);
    if (!window.contains(QStringLiteral("Content-Transfer-Encoding: base64")))
        return {};
    // Stays in force when the window has no Content-Type line or the line's end is not in the
    // window.
    QString type = QStringLiteral("image/png");
    if (const qsizetype typeAt = window.indexOf(QStringLiteral("Content-Type:")); typeAt >= 0) {
        // 13 is the length of "Content-Type:".
        const QString rest = window.mid(typeAt + 13);
        if (const qsizetype end = rest.indexOf(kCrLf); end >= 0) {
            type = TrimControl(rest.left(end));
        }
    }
    const qsizetype headersEnd = mhtml.indexOf(QStringLiteral("\r\n\r\n"), at);
    if (headersEnd < 0)
        return {};
    const qsizetype bodyStart = headersEnd + 4;
    const qsizetype bodyEnd = mhtml.indexOf(QStringLiteral("\r\n------MultipartBoundary"), bodyStart);
    if (bodyEnd < 0)
        return {};
    QString body = mhtml.mid(bodyStart, bodyEnd - bodyStart);
    // The body is wrapped into lines; the data URL needs its base64 text in one run.
    body.remove(QLatin1Char('\r'));
    body.remove(QLatin1Char('\n'));
    body = TrimControl(body);
    if (body.isEmpty())
        return {};
    return QStringLiteral("data:") + type + QStringLiteral(";base64,") + body;
}

QString DownloadImageAsDataUrl(const QString &url)
{
    AssertUiThread("DownloadImageAsDataUrl");
    HttpTransferRequest request;
    request.policy.maxRedirects = 10;
    request.policy.connectTimeoutMs = 5000;
    request.policy.totalTimeoutMs = 5000;
    request.url = url.toUtf8();
    request.userAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64)";
    request.maxBodyBytes = kImageMaxBytes;
    const HttpTransferResult answer = HttpTransfer(request);
    if (answer.end != HttpTransferEnd::Done || answer.status != 200 || answer.body.isEmpty())
        return {};
    QString type = QString::fromUtf8(answer.contentType);
    // Parameters are cut off: "image/png; charset=utf-8" becomes "image/png".
    if (const qsizetype cut = type.indexOf(QLatin1Char(';')); cut >= 0)
        type = TrimControl(type.left(cut));
    if (!type.startsWith(QStringLiteral("image/")))
        return {};
    const QByteArray encoded = answer.body.toBase64();
    return QStringLiteral("data:") + type + QStringLiteral(";base64,") + QString::fromLatin1(encoded);
}

QString ImageAnswerScript(const QString &key, const QString &dataUrl)
{
    return QStringLiteral("window.__quorvelReceiveImageBase64(") + JsStringLiteral(key) + u',' +
        JsStringLiteral(dataUrl) + QStringLiteral(");");
}

QString ClipboardAnswerScript(const QString &text)
{
    return QStringLiteral("window.__quorvelReceiveClipboard(") + JsStringLiteral(text) + QStringLiteral(");");
}
