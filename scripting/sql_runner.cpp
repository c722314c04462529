#include "scripting/sql_runner.h"

#include "platform/program_log.h"
#include "platform/sql_connection.h"
#include "platform/text_helpers.h"
#include "platform/ui_thread.h"
#include "scripting/bridge_host.h"
#include "scripting/command_file.h"
#include "scripting/script_host.h"
#include "scripting/sql_tag_expansion.h"
#include "scripting/token_store.h"

#include <QCoreApplication>

namespace {

const QString kNumberSignRun = QString(30, QLatin1Char('#'));

bool IsAscii(const QString &text)
{
    for (const QChar c : text)
        if (c.unicode() >= 0x80)
            return false;
    return true;
}

// The statement as it goes to the server: a full-width percent sign is a percent sign, and each token
// value is fitted to where its tag stands. Expanded once: a value that holds a tag is not expanded again.
bool PrepareStatement(const QString &statement, SqlConnection &connection, QString &prepared, QString *error)
{
    QString text = statement;
    text.replace(QChar(0xFF05), QLatin1Char('%'));
    const ScriptHost *script = BridgeHost().Script;
    const QStringList tokens = script && script->TokenList ? *script->TokenList : QStringList();
    QString expanded;
    bool placedValue = false;
    const bool ok = ExpandSqlTokenTags(tokens, text, connection.BackslashEscapes(), expanded, error, &placedValue);
    prepared = TrimControl(expanded);
    if (!ok || !placedValue || IsAscii(prepared))
        return ok;
    // The statement goes out as UTF-8. A server that reads it in a set whose characters can end on an
    // ASCII byte would take a backslash or a backquote of the escaping as part of the text before it,
    // and the value would end its place. Only the server knows the set at this moment (a script's own
    // SET NAMES, the connection's options, a routine), so it is asked.
    const QString charset = connection.ClientCharacterSet(error);
    if (charset.isEmpty())
        return false;
    if (!SqlCharsetKeepsAsciiBytes(charset)) {
        *error = QStringLiteral("token values are not placed in a statement with text other than ASCII while the "
                                "server reads statements as %1")
                     .arg(charset);
        return false;
    }
    return true;
}

enum class RowOutcome { Continue, Stop };

RowOutcome ApplyColumn(const QString &name, const QString &value)
{
    if (name == QLatin1String("cmd_Timer2->Enabled") && value == QLatin1String("false"))
        return RowOutcome::Stop;
    if (name == QLatin1String("cmd_Timer3->Enabled") && value == QLatin1String("false"))
        return RowOutcome::Stop;
    if (name == QLatin1String("cmd_Memo3->Text")) {
        HostSetMemo1Text(value);
    } else if (name == QLatin1String("cmd_ChatGPT")) {
        if (BridgeHost().ChatGPT1)
            BridgeHost().ChatGPT1(value);
    } else if (name.contains(QLatin1String("tok_"))) {
        HostSetToken(name, value);
    }
    return RowOutcome::Continue;
}

} // namespace

QStringList SplitSqlScript(const QString &script)
{
    QString text = script;
    text.replace(kNumberSignRun, QLatin1String(kSqlStatementSeparator));
    return SplitToStringList(text, QLatin1String(kSqlStatementSeparator));
}

int ExecuteSQL(const QString &script)
{
    AssertUiThread("ExecuteSQL");
    SqlConnection *connection = BridgeHost().SQLConnection;
    if (!connection || !connection->Connected())
        return 0;
    AppendLog(QStringLiteral("MySQL1->ExecuteSQL:Start"));
    QString current = script;
    QString error;
    const QStringList statements = SplitSqlScript(script);
    SqlQuery query(*connection);
    const auto fail = [&]() {
        AppendLog(QStringLiteral("MySQL1->ExecuteSQL:Error ") + error + QStringLiteral(" SQL=") + current);
        return 1;
    };
    for (const QString &statement : statements) {
        QCoreApplication::processEvents();
        if (!PrepareStatement(statement, *connection, current, &error)) {
            current = statement;
            return fail();
        }
        AppendLog(current);
        if (current.isEmpty())
            continue;
        if (StartsWithNoCase(current, "select")) {
            if (!query.Exec(current, &error))
                return fail();
            const QStringList &columns = query.Columns();
            for (const auto &row : query.Rows()) {
                for (qsizetype col = 0; col < columns.size(); ++col) {
                    QCoreApplication::processEvents();
                    const auto &cell = row[static_cast<size_t>(col)];
                    const QString value = cell ? TrimControl(*cell) : QString();
                    if (ApplyColumn(columns[col], value) == RowOutcome::Stop) {
                        AppendLog(QStringLiteral("MySQL1->ExecuteSQL:End"));
                        return 0;
                    }
                }
            }
            continue;
        }
        if (StartsWithNoCase(current, "notexec_"))
            continue;
        if (StartsWithNoCase(current, "exit"))
            break;
        if (!query.Exec(current, &error))
            return fail();
    }
    AppendLog(QStringLiteral("MySQL1->ExecuteSQL:End"));
    return 0;
}
