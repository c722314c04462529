#include "ai/ai_host.h"

#include "ai/edinet.h"
#include "ai/http_client.h"
#include "platform/ui_thread.h"

#include <stdexcept>

QByteArray OpenAiHttpClient::Post(const QString &url, const QByteArray &body)
{
    AssertUiThread("OpenAiHttpClient::Post");
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.userAgent = UserAgent;
    if (!ContentType.isEmpty())
        request.headers.append({QByteArrayLiteral("Content-Type"), ContentType});
    if (!Accept.isEmpty())
        request.headers.append({QByteArrayLiteral("Accept"), Accept});
    for (const QByteArray &line : CustomHeaders) {
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        request.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    request.body = body;
    request.connectTimeoutMs = ConnectTimeoutMs;
    request.totalTimeoutMs = TotalTimeoutMs;

    HttpResponse response;
    QString error;
    if (!HttpPerform(request, response, &error))
        throw std::runtime_error(error.toStdString());
    if (response.status >= 400) {
        QString line = QStringLiteral("HTTP/1.1 ") + QString::number(response.status);
        if (!response.statusText.isEmpty())
            line += u' ' + response.statusText;
        throw std::runtime_error(line.toStdString());
    }
    return response.body;
}

AiHostLinks &AiHost()
{
    AssertUiThread("AiHost");
    static AiHostLinks host;
    return host;
}

QString OpenAIChatCompletionsUrl()
{
    QString base = g_OpenAIBaseUrl;
    while (base.endsWith(u'/'))
        base.chop(1);
    return base + QStringLiteral("/v1/chat/completions");
}

void SetOpenAIHeadersOnce(AiHostLinks &host, const QString &apiKey)
{
    AssertUiThread("SetOpenAIHeadersOnce");
    int unset = 0;
    int &flag = host.OpenAIHeadersSet ? *host.OpenAIHeadersSet : unset;
    if (flag != 0 || !host.IdHTTP2)
        return;
    host.IdHTTP2->UserAgent = QByteArrayLiteral("Sparrowhill");
    host.IdHTTP2->ContentType = QByteArrayLiteral("application/json");
    host.IdHTTP2->Accept = QByteArrayLiteral("application/json");
    host.IdHTTP2->CustomHeaders.clear();
    host.IdHTTP2->CustomHeaders.append(QByteArrayLiteral("Authorization: Bearer ") + apiKey.toUtf8());
    flag = 1;
}

OpenAiHttpClient &OpenAIClient(AiHostLinks &host)
{
    if (!host.IdHTTP2)
        throw std::runtime_error("no OpenAI client");
    return *host.IdHTTP2;
}
