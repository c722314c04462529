// The prompt that an SQL script sends to the chat-completions service; the answer comes back as tokens
// that the script's later statements expand.
#include "ai/ai_host.h"
#include "ai/main_window_commands.h"
#include "ai/risk_check.h"
#include "platform/app_folders.h"
#include "platform/json_reader.h"
#include "platform/program_log.h"

#include <stdexcept>

QString DecodeSqlPrompt(const QString &prompt)
{
    QString text = prompt;
    text.replace(QLatin1String("\r\n"), QLatin1String("\\n"));
    text.replace(QLatin1String("\n"), QLatin1String("\\n"));
    text.replace(QLatin1String("||"), QLatin1String("#"));
    text.replace(QLatin1String("[["), QLatin1String("<"));
    text.replace(QLatin1String("]]"), QLatin1String(">"));
    return text;
}

QString EncodeChatGPTAnswer(const QString &answer)
{
    QString text = answer;
    text.replace(QLatin1String("\n"), QLatin1String("\\n"));
    text.replace(QLatin1String("#"), QLatin1String("||"));
    text.replace(QLatin1String("<"), QLatin1String("[["));
    text.replace(QLatin1String(">"), QLatin1String("]]"));
    return text;
}

int ChatGPT1(const QString &prompt)
{
    TAiHost &host = AiHost();
    QString reply;
    QString sql;
    QString url;
    QByteArray body;
    try {
        AppendLog(QStringLiteral("ChatGPT1:Start"));
        url = OpenAIChatCompletionsUrl();
        const QString apiKey = host.ChatGPTApiKey ? *host.ChatGPTApiKey : QString();
        SetOpenAIHeadersOnce(host, apiKey);

        sql = DecodeSqlPrompt(prompt);
        AppendLog(QStringLiteral("ChatGPT1:SQL1=") + sql);

        // The prompt goes in as it stands: scripts hand it over already escaped for JSON (their \n
        // included), so quoting it again would change what they mean.
        const QString model = host.ChatGPTModel ? *host.ChatGPTModel : QString();
        body = (QStringLiteral("{\"model\": \"") + model + QStringLiteral("\",\"messages\": [{\"role\": \"user\", \"content\": \"") +
                sql + QStringLiteral("\"}]}"))
                   .toUtf8();
        AppendLog(QStringLiteral("ChatGPT1:1_2"));
    } catch (const std::exception &e) {
        AppendLog(QStringLiteral("ChatGPT1:Error1 Res=") + reply);
        AppendLog(QStringLiteral("ChatGPT1:Error1 ") + QString::fromUtf8(e.what()) + QStringLiteral(" SQL=") + sql);
        return 1;
    }

    try {
        AppendLog(QStringLiteral("ChatGPT1:1_3"));
        reply = QString::fromUtf8(host.IdHTTP2.Post(url, body));

        JsonDocument doc;
        doc.Parse(reply);
        const JsonValue *root = doc.RootObject();
        if (!root)
            throw std::runtime_error("the reply is not a JSON object");
        for (auto it = root->MemberBegin(); it != root->MemberEnd(); ++it) {
            const QString name = QString::fromUtf8(it->name.GetString(), it->name.GetStringLength());
            if (host.SetToken)
                host.SetToken(QStringLiteral("tok_ChatGPT_Response_") + name, JsonMemberText(it->value));
        }

        const JsonValue *choices = JsonFindMember(root, "choices");
        if (!choices || !choices->IsArray() || choices->Empty())
            throw std::runtime_error("the reply has no choices");
        const JsonValue *content = JsonFindMember(JsonGetObject(&(*choices)[0], "message"), "content");
        if (!content)
            throw std::runtime_error("the reply has no choices[0].message.content");
        if (host.SetToken)
            host.SetToken(QStringLiteral("tok_ChatGPT_Response_content"), EncodeChatGPTAnswer(JsonMemberText(*content)));

        QString stored = reply;
        stored.replace(QLatin1String("\n"), QLatin1String("\\n"));
        if (host.SetToken)
            host.SetToken(QStringLiteral("tok_ChatGPT_Response"), stored);

        const QString id = host.GetToken ? host.GetToken(QStringLiteral("tok_ChatGPT_Response_id")) : QString();
        SaveChatGPTLogFile(g_LogChatGPTDir, QStringLiteral("ChatGPT_") + id, stored);
    } catch (const std::exception &e) {
        AppendLog(QStringLiteral("ChatGPT1:Error0 Res=") + reply);
        AppendLog(QStringLiteral("ChatGPT1:Error0 ") + QString::fromUtf8(e.what()) + QStringLiteral(" SQL=") + sql);
    }
    return 0;
}
