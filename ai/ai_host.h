#pragma once

#include "ai/edinet.h"
#include "ai/openai_request.h"
#include "platform/step_busy.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>

// The main window's OpenAI client (IdHTTP2): the request headers that the first exchange puts on it stay
// for the run. Posts are synchronous, with bounded connect and transfer times. UI thread only.
class OpenAiHttpClient
{
public:
    OpenAIHeaders Headers;

    long ConnectTimeoutMs = 30000;
    long TotalTimeoutMs = 300000;

    // Runs an exchange's work off the UI thread and waits for it, the window's events going on meanwhile;
    // why it ended the work early (empty: it ran to its end). The main window sets it; empty: the exchange
    // runs on the calling thread.
    using OffUiThread = std::function<QString(const std::function<void(const std::atomic<bool> &stop)> &work,
                                              std::chrono::milliseconds total)>;
    OffUiThread RunOffUiThread;

    // Posts `body` to `url` and returns the reply body. Throws std::runtime_error: for an HTTP error status
    // (400 and above) the status line "HTTP/1.1 <code> <reason>" (the error body is dropped), otherwise the
    // transfer's failure.
    QByteArray Post(const QString &url, const QByteArray &body);
};

// What the risk check and the SQL-driven prompt reach of the main window, widgets aside (those the risk
// check shows itself in are AiWidgetLinks, ai/widgets/ai_widget_links.h). The main window fills it when it
// is created and clears it before it dies; tests fill it with state of their own. A null pointer or an
// empty function leaves its part out (no token stored, no box shown: a confirmation counts as No). UI
// thread only.
struct AiHostLinks {
    const QString *ChatGPTApiKey = nullptr;
    const QString *ChatGPTModel = nullptr;
    int *OpenAIHeadersSet = nullptr;  // 1 once the headers stand on IdHTTP2
    StepBusyFlag *StepBusy = nullptr; // the runner's flag, cleared when a check ends
    // Where the services are ([ChatGPT] BaseUrl, kept by the configuration). Null: the real services.
    const AiServiceSettings *Services = nullptr;

    // The token store.
    std::function<void(const QString &name, const QString &value)> SetToken;
    std::function<QString(const QString &name)> GetToken;

    // The runner's: fails the script's current step for `why` (logged; an unattended run stops there); true
    // when that ended the step, which then is not moved on as well. Empty: nothing fails.
    std::function<bool(const QString &why)> FailStep;

    // Message boxes: an information box, and a Yes/No question (true for Yes).
    std::function<void(const QString &text)> ShowMessage;
    std::function<bool(const QString &text)> ConfirmYesNo;

    // The main window's OpenAI client. Null: every exchange fails before anything is sent.
    OpenAiHttpClient *IdHTTP2 = nullptr;
};

// The record in use; lives for the process.
AiHostLinks &AiHost();

// Puts User-Agent, Content-Type, Accept and the bearer key on IdHTTP2 when OpenAIHeadersSet is 0, and sets
// it to 1: the first exchange of the run fixes the headers, its key included, for the rest of the run.
// Nothing without a client.
void SetOpenAIHeadersOnce(AiHostLinks &host, const QString &apiKey);

// The host's client; throws std::runtime_error when it has none.
OpenAiHttpClient &OpenAIClient(AiHostLinks &host);

// The chat-completions endpoint under the host's [ChatGPT] BaseUrl.
QString OpenAIChatCompletionsUrl(const AiHostLinks &host);
