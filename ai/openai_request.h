#pragma once

#include "ai/http_client.h"

#include <QByteArray>
#include <QList>
#include <QString>

// The program's chat-completions requests, built in one place: the endpoint under [ChatGPT] BaseUrl,
// the JSON headers with the bearer key, and the body of each kind of exchange, byte for byte as the
// service has always been sent it. Pure functions; any thread.

// The headers of an OpenAI exchange: User-Agent (none when empty), Content-Type and Accept (none when
// empty), then whole custom lines "Name: value".
struct OpenAIHeaders {
    QByteArray UserAgent;
    QByteArray ContentType;
    QByteArray Accept;
    QList<QByteArray> CustomHeaders;
};

// JSON both ways and the key as a bearer token: "Authorization: Bearer <key>".
OpenAIHeaders OpenAIJsonHeaders(const QString &apiKey, const QByteArray &userAgent = {});

// The chat-completions endpoint under `baseUrl` ([ChatGPT] BaseUrl), trailing "/" dropped.
QString OpenAIChatCompletionsUrl(const QString &baseUrl);

// A POST of `body` to `url` with `headers`: Content-Type, Accept, then the custom lines, in that order.
HttpRequest OpenAIRequest(const QString &url, const OpenAIHeaders &headers, const QByteArray &body,
                          long connectTimeoutMs, long totalTimeoutMs);

// The bodies, as text (sent as UTF-8).
// The risk check: a system prompt and the user message, temperature 0.2.
QString RiskCheckRequestBody(const QString &model, const QString &systemPrompt, const QString &userMessage);
// The prompt of an SQL script, already the inside of a JSON string (see JsonStringBody).
QString SqlPromptRequestBody(const QString &model, const QString &promptBody);
// The web-app generator: one user message of a text part and an image part; temperature 0.2, 4000 tokens.
QString WebAppRequestBody(const QString &model, const QString &prompt, const QString &imageDataUrl);
// The disclosure summary: the prompt and the document as two user messages to gpt-4o-mini.
QString SummaryRequestBody(const QString &prompt, const QString &documentText);
