/*
 * Builds the parts of a chat-completions exchange as plain values and sends nothing itself. A
 * caller takes a URL and an OpenAIHeaders, makes the JSON text with one of the body functions, and
 * OpenAIRequest packs them into an HttpRequest of the kind HttpPerform runs. The bodies are joined
 * from fixed pieces of text, so an inserted value must already be valid JSON at its place: it goes
 * through JsonStringLiteral or, in SqlPromptRequestBody, is escaped by the caller.
 */
#include "ai/openai_request.h"

#include "platform/text_helpers.h"

OpenAIHeaders OpenAIJsonHeaders(const QString &apiKey, const QByteArray &userAgent)
{
    OpenAIHeaders headers;
    headers.UserAgent = userAgent;
    headers.ContentType = QByteArrayLiteral("application/json");
    headers.Accept = QByteArrayLiteral("application/json");
    headers.CustomHeaders.append(QByteArrayLiteral("Authorization: Bearer ") + apiKey.toUtf8());
    return headers;
}

QString OpenAIChatCompletionsUrl(const QString &baseUrl)
{
    QString base = baseUrl;
    while (base.endsWith(u'/'))
        base.chop(1);
    return base + QStringLiteral("/v1/chat/completions");
}

HttpRequest OpenAIRequest(const QString &url, const OpenAIHeaders &headers, const QByteArray &body,
                          long connectTimeoutMs, long totalTimeoutMs)
{
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.userAgent = headers.UserAgent;
    if (!headers.ContentType.isEmpty())
        request.headers.append({QByteArrayLiteral("Content-Type"), headers.ContentType});
    if (!headers.Accept.isEmpty())
        request.headers.append({QByteArrayLiteral("Accept"), headers.Accept});
    // Splits at the first colon only, so a value may hold colons itself. Trimming matters because
    // HttpPerform joins name and value with ": " again. A line with no colon, or with nothing
    // before it, is left out.
    for (const QByteArray &line : headers.CustomHeaders) {
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        request.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    request.body = body;
    request.connectTimeoutMs = connectTimeoutMs;
    request.totalTimeoutMs = totalTimeoutMs;
    return request;
}

QString RiskCheckRequestBody(const QString &model, const QString &systemPrompt, const QString &userMessage)
{
    return QStringLiteral("{\"model\":") + JsonStringLiteral(model) +
        QStringLiteral(",\"messages\":[{\"role\":\"system\",\"content\":") + JsonStringLiteral(systemPrompt) +
        QStringLiteral("},{\"role\":\"user\",\"content\":") + JsonStringLiteral(userMessage) +
        QStringLiteral("}],\"temperature\":0.2}");
}

// The quotes around the content are written here, unlike in the other bodies, where
// JsonStringLiteral supplies them. `promptBody` must therefore have passed through JsonStringBody;
// a bare quote in it would end the string early.
QString SqlPromptRequestBody(const QString &model, const QString &promptBody)
{
    return QStringLiteral("{\"model\": ") + JsonStringLiteral(model) +
        QStringLiteral(",\"messages\": [{\"role\": \"user\", \"content\": \"") + promptBody + QStringLiteral("\"}]}");
}

QString WebAppRequestBody(const QString &model, const QString &prompt, const QString &imageDataUrl)
{
    return QStringLiteral("{  \"model\":") + JsonStringLiteral(model) +
        QStringLiteral(",  \"temperature\":0.2,  \"max_tokens\":4000,  \"messages\":[    {      "
                       "\"role\":\"user\",      \"content\":[        {\"type\":\"text\",\"text\":") +
        JsonStringLiteral(prompt) + QStringLiteral("},        {\"type\":\"image_url\",\"image_url\":{\"url\":") +
        JsonStringLiteral(imageDataUrl) + QStringLiteral("}}      ]    }  ]}");
}

QString SummaryRequestBody(const QString &prompt, const QString &documentText)
{
    return QStringLiteral(
               "{  \"model\":\"gpt-4o-mini\",  \"temperature\":0.2,  \"max_tokens\": 2000,  \"messages\":[    "
               "{\"role\":\"user\",\"content\":") +
        JsonStringLiteral(prompt) + QStringLiteral("},    {\"role\":\"user\",\"content\":") +
        JsonStringLiteral(documentText) + QStringLiteral("}  ]}");
}
