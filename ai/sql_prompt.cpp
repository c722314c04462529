// The prompt that an SQL script sends to the chat-completions service; the answer comes back as tokens
// that the script's later statements expand.
#include "ai/sql_prompt.h"

#include "ai/ai_host.h"
#include "ai/openai_request.h"
#include "platform/app_folders.h"
#include "platform/json_reader.h"
#include "platform/program_log.h"
#include "platform/text_helpers.h"
#include "platform/ui_thread.h"

#include <stdexcept>

// CR LF has to be replaced before the lone LF, or its CR would stay in the text as a raw control
// character. For example "a", CR LF, "b||c" becomes a\nb#c, with \n as two characters.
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
    // Backslashes first: the stored text reads as quoted string content (MySQL, JavaScript) in which \n
    // is the answer's line feed and a backslash of the answer stays a backslash.
    text.replace(QLatin1String("\\"), QLatin1String("\\\\"));
    // Runs after the doubling of backslashes, so the one it adds stays single: a line feed is
    // stored as \n, while a backslash followed by "n" in the answer is stored as \\n.
    text.replace(QLatin1String("\n"), QLatin1String("\\n"));
    text.replace(QLatin1String("#"), QLatin1String("||"));
    text.replace(QLatin1String("<"), QLatin1String("[["));
    text.replace(QLatin1String(">"), QLatin1String("]]"));
    return text;
}

namespace {

bool IsHexDigit(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f') || (u >= u'A' && u <= u'F');
}

} // namespace

// One scan that decides at each backslash whether it starts a complete JSON escape. Complete ones
// are copied whole and other backslashes are doubled, so running the result through again changes
// nothing.
QString JsonStringBody(const QString &text)
{
    QString out;
    out.reserve(text.size() + 8);
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text[i];
        if (c == u'\\') {
            // A backslash at the very end has no next character; the null QChar stands for that,
            // matches neither form, and the backslash is doubled.
            const QChar next = i + 1 < n ? text[i + 1] : QChar();
            const bool shortForm = QStringView(u"\"\\/bfnrt").contains(next) && !next.isNull();
            bool unicodeForm = next == u'u' && i + 5 < n;
            for (qsizetype k = i + 2; unicodeForm && k < i + 6; ++k)
                unicodeForm = IsHexDigit(text[k]);
            if (shortForm || unicodeForm) {
                const qsizetype length = shortForm ? 2 : 6;
                out += QStringView(text).mid(i, length);
                i += length - 1;
            } else {
                out += QLatin1String("\\\\");
            }
        } else if (c == u'"' || c.unicode() < 0x20) {
            out += JsonEscape(QString(c));
        } else {
            out += c;
        }
    }
    return out;
}

// Works in two stages with different results. A failure while the request is being prepared
// returns 1 and nothing is posted; from the post onwards a failure is only logged and the result
// is still 0, so a caller can't tell from 0 that an answer came.
int ChatGPT1(const QString &prompt)
{
    AssertUiThread("ChatGPT1");
    AiHostLinks &host = AiHost();
    // Declared outside both try blocks so that the handlers can log how far the call got; each is
    // still empty if the failure came before it was filled.
    QString reply;
    QString sql;
    QString url;
    QByteArray body;
    try {
        AppendLog(QStringLiteral("ChatGPT1:Start"));
        url = OpenAIChatCompletionsUrl(host);
        const QString apiKey = host.ChatGPTApiKey ? *host.ChatGPTApiKey : QString();
        SetOpenAIHeadersOnce(host, apiKey);

        sql = DecodeSqlPrompt(prompt);
        AppendLog(QStringLiteral("ChatGPT1:SQL1=") + sql);

        // Scripts hand the prompt over already escaped for JSON (their \n included), so its escapes
        // stay; a quote, a control character or a stray backslash is escaped, so that no prompt can end
        // the string and add to the request.
        const QString model = host.ChatGPTModel ? *host.ChatGPTModel : QString();
        body = SqlPromptRequestBody(model, JsonStringBody(sql)).toUtf8();
        AppendLog(QStringLiteral("ChatGPT1:1_2"));
    } catch (const std::exception &e) {
        AppendLog(QStringLiteral("ChatGPT1:Error1 Res=") + reply);
        AppendLog(QStringLiteral("ChatGPT1:Error1 ") + QString::fromUtf8(e.what()) + QStringLiteral(" SQL=") + sql);
        return 1;
    }

    try {
        AppendLog(QStringLiteral("ChatGPT1:1_3"));
        reply = QString::fromUtf8(OpenAIClient(host).Post(url, body));

        JsonDocument doc;
        doc.Parse(reply);
        const JsonValue *root = doc.RootObject();
        if (!root)
            throw std::runtime_error("the reply is not a JSON object");
        // Publishes each top-level member under its own name, such as tok_ChatGPT_Response_id.
        // This comes before the check of "choices", so a JSON object without an answer still
        // leaves its members as tokens for the script.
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
        // Set after the loop over the members, so the answer's text wins over a top-level member
        // that happens to be called "content".
        if (host.SetToken)
            host.SetToken(QStringLiteral("tok_ChatGPT_Response_content"),
                          EncodeChatGPTAnswer(JsonMemberText(*content)));

        // Only line feeds are rewritten in the whole reply; its backslashes, "#", "<" and ">"
        // stay, unlike in the content token. The same text goes to the token and to the log file.
        QString stored = reply;
        stored.replace(QLatin1String("\n"), QLatin1String("\\n"));
        if (host.SetToken)
            host.SetToken(QStringLiteral("tok_ChatGPT_Response"), stored);

        // Reads back the token that the loop over the members set, so it has to come after that
        // loop. The id names the log file; without GetToken the name is just "ChatGPT_".
        const QString id = host.GetToken ? host.GetToken(QStringLiteral("tok_ChatGPT_Response_id")) : QString();
        SaveChatGPTLogFile(g_LogChatGPTDir, QStringLiteral("ChatGPT_") + id, stored);
    } catch (const std::exception &e) {
        // Tokens set before the exception keep their new values; nothing is rolled back.
        AppendLog(QStringLiteral("ChatGPT1:Error0 Res=") + reply);
        AppendLog(QStringLiteral("ChatGPT1:Error0 ") + QString::fromUtf8(e.what()) + QStringLiteral(" SQL=") + sql);
    }
    return 0;
}
