#include "browser/page_images.h"

#include "browser/navigation_guard.h"
#include "platform/http_client_policy.h"
#include "platform/text_helpers.h"
#include "platform/ui_thread.h"

#include <QByteArray>

#include <curl/curl.h>

#include <string>

namespace {

const QString kCrLf = QStringLiteral("\r\n");

size_t OnBody(char *data, size_t size, size_t count, void *user)
{
    static_cast<std::string *>(user)->append(data, size * count);
    return size * count;
}

} // namespace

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
    const qsizetype windowStart = at > 500 ? at - 500 : 0;
    const QString window = mhtml.mid(windowStart, at - windowStart);
    if (!window.contains(QStringLiteral("Content-Transfer-Encoding: base64")))
        return {};
    QString type = QStringLiteral("image/png");
    if (const qsizetype typeAt = window.indexOf(QStringLiteral("Content-Type:")); typeAt >= 0) {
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
    HttpClientPolicy policy;
    policy.maxRedirects = 10;
    policy.connectTimeoutMs = 5000;
    policy.totalTimeoutMs = 5000;
    const HttpClientHandle h = NewHttpClient(policy, nullptr);
    if (!h)
        return {};
    const QByteArray address = url.toUtf8();
    std::string body;
    curl_easy_setopt(h.get(), CURLOPT_URL, address.constData());
    curl_easy_setopt(h.get(), CURLOPT_USERAGENT, "Mozilla/5.0 (Windows NT 10.0; Win64; x64)");
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &body);
    if (curl_easy_perform(h.get()) != CURLE_OK)
        return {};
    long status = 0;
    curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status != 200 || body.empty())
        return {};
    const char *header = nullptr;
    curl_easy_getinfo(h.get(), CURLINFO_CONTENT_TYPE, &header);
    QString type = header ? QString::fromUtf8(header) : QString();
    if (const qsizetype cut = type.indexOf(QLatin1Char(';')); cut >= 0)
        type = TrimControl(type.left(cut));
    if (!type.startsWith(QStringLiteral("image/")))
        return {};
    const QByteArray encoded = QByteArray(body.data(), static_cast<qsizetype>(body.size())).toBase64();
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
