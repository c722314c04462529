/*
 * Carries the synchronous OpenAI exchange and the process-wide record through which its client is
 * reached. SetOpenAIHeadersOnce has to run before the first Post, which sends whatever Headers
 * holds at that moment. Failures leave as std::runtime_error, so a body that Post returns came
 * with a status below 400.
 */
#include "ai/ai_host.h"

#include "ai/edinet.h"
#include "ai/http_client.h"
#include "platform/ui_thread.h"

#include <stdexcept>

QByteArray OpenAiHttpClient::Post(const QString &url, const QByteArray &body)
{
    AssertUiThread("OpenAiHttpClient::Post");
    HttpRequest request = OpenAIRequest(url, Headers, body, ConnectTimeoutMs, TotalTimeoutMs);
    HttpResponse response;
    QString error;
    bool performed = false;
    if (RunOffUiThread) {
        // A bridge call (the risk check) waits for the service: a step's limit, a lost browser and a stop
        // request end the exchange at once.
        const QString stopped = RunOffUiThread(
            [&](const std::atomic<bool> &stop) {
                // The work writes request, performed, response and error in this frame by
                // reference, so RunOffUiThread must not return while the work still runs.
                request.stop = &stop;
                performed = HttpPerform(request, response, &error);
            },
            std::chrono::milliseconds(ConnectTimeoutMs + TotalTimeoutMs));
        // Tested before performed, so a stopped exchange reports why it was stopped and not the
        // transfer's own error.
        if (!stopped.isEmpty())
            throw std::runtime_error("the exchange was stopped: " + stopped.toStdString());
    } else {
        performed = HttpPerform(request, response, &error);
    }
    if (!performed)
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

void SetOpenAIHeadersOnce(AiHostLinks &host, const QString &apiKey)
{
    AssertUiThread("SetOpenAIHeadersOnce");
    int unset = 0;
    // Without an OpenAIHeadersSet pointer the flag is a local zero, so the headers are built and
    // put on again at each call.
    int &flag = host.OpenAIHeadersSet ? *host.OpenAIHeadersSet : unset;
    if (flag != 0 || !host.IdHTTP2)
        return;
    host.IdHTTP2->Headers = OpenAIJsonHeaders(apiKey, QByteArrayLiteral("Sparrowhill"));
    flag = 1;
}

OpenAiHttpClient &OpenAIClient(AiHostLinks &host)
{
    if (!host.IdHTTP2)
        throw std::runtime_error("no OpenAI client");
    return *host.IdHTTP2;
}

QString OpenAIChatCompletionsUrl(const AiHostLinks &host)
{
    return OpenAIChatCompletionsUrl(host.Services ? host.Services->OpenAIBaseUrl : DefaultOpenAIBaseUrl());
}
