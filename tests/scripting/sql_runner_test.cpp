#include "scripting/sql_runner.h"

#include "platform/app_folders.h"
#include "platform/sql_connection.h"
#include "scripting/native_command.h"
#include "tests/scripting/bridge_test_support.h"
#include "tests/support/mariadb.h"
#include "tests/support/subprocess.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace {

QString Q(const std::string &s) { return QString::fromStdString(s); }

const QString kSep = QStringLiteral("/*------------------------------*/");

} // namespace

TEST(SqlScript, Statements)
{
    struct Case {
        const char *name;
        QString script;
        QStringList want;
    };
    const Case cases[] = {
        {"no_separator", QStringLiteral("select 1"), {"select 1"}},
        {"separator_anywhere", QStringLiteral("a") + kSep + QStringLiteral("b\n") + kSep, {"a", "b\n", ""}},
        {"number_signs", QStringLiteral("a\n") + QString(30, '#') + QStringLiteral("\nb"), {"a\n", "\nb"}},
        {"forty_number_signs", QStringLiteral("a") + QString(40, '#') + QStringLiteral("b"),
         {"a", QString(10, '#') + QStringLiteral("b")}},
        {"shorter_run_is_text", QStringLiteral("a") + QString(29, '#'), {QStringLiteral("a") + QString(29, '#')}},
        {"empty", QString(), {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SplitSqlScript(c.script), c.want);
    }
}

TEST(SqlScript, TagExpansion)
{
    const QStringList tokens = {"tok_a=x'y", "tok_tag=<#tok_a>", "user=u", "TOK_B=first", "tok_b=second", "bare"};
    const auto escape = [](const QString &v) { return QString(v).replace(QLatin1Char('\''), QStringLiteral("\\'")); };
    struct Case {
        const char *name;
        const char *text;
        const char *want;
    };
    const Case cases[] = {
        {"value_escaped", "v='<#tok_a>'", "v='x\\'y'\r\n"},
        {"blanks_and_params", "< # tok_a p=1>", "x\\'y\r\n"},
        {"missing_token_empty", "[<#tok_none>]", "[]\r\n"},
        {"any_name", "<#user>", "u\r\n"},
        {"value_not_expanded_again", "<#tok_tag>", "<#tok_a>\r\n"},
        {"not_a_tag_drops_blanks", "a <  b", "a <b\r\n"},
        // The unclosed tag takes the rest, the line end included.
        {"unclosed_tag_ends_text", "a<#tok_a b", "ax\\'y"},
        {"percent_untouched", "50%", "50%\r\n"},
        {"first_line_any_case", "<#tok_b>", "first\r\n"},
        {"line_without_value", "[<#bare>]", "[]\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ExpandSqlTokenTags(tokens, QString::fromUtf8(c.text), escape), QString::fromUtf8(c.want));
    }
}

class SqlRunner : public testing::Test
{
protected:
    void SetUp() override
    {
        auto &server = testsupport::MariaDbServer::Shared();
        ASSERT_TRUE(server.running());
        connection.SetParam(QStringLiteral("HostName"), Q(server.host()) + QLatin1Char(':') + QString::number(server.port()));
        connection.SetParam(QStringLiteral("Database"), Q(server.database()));
        connection.SetParam(QStringLiteral("User_Name"), Q(server.user()));
        connection.SetParam(QStringLiteral("Password"), Q(server.password()));
        QString error;
        ASSERT_TRUE(connection.Open(&error)) << error.toStdString();
        host.host().SQLConnection = &connection;
        Exec("DROP TABLE IF EXISTS bridge_t");
        Exec("CREATE TABLE bridge_t (id INT AUTO_INCREMENT PRIMARY KEY, v VARCHAR(200)) CHARACTER SET utf8mb4");
    }

    void Exec(const char *sql)
    {
        SqlQuery q(connection);
        QString error;
        ASSERT_TRUE(q.Exec(QString::fromUtf8(sql), &error)) << error.toStdString();
    }

    QStringList Values()
    {
        SqlQuery q(connection);
        QString error;
        EXPECT_TRUE(q.Exec(QStringLiteral("SELECT v FROM bridge_t ORDER BY id"), &error)) << error.toStdString();
        QStringList out;
        for (const auto &row : q.Rows())
            out << (row[0] ? *row[0] : QStringLiteral("<null>"));
        return out;
    }

    static QString Script(std::initializer_list<const char *> statements)
    {
        QStringList parts;
        for (const char *s : statements)
            parts << QString::fromUtf8(s);
        return parts.join(kSep);
    }

    TestBridgeHost host;
    SqlConnection connection;
};

TEST_F(SqlRunner, TokenColumnsAreStoredAndUsedByLaterStatements)
{
    LogLines log;
    const int rc = ExecuteSQL(Script({"SELECT 1 AS tok_one, 2 AS TOK_two, 'm' AS my_tok_three, NULL AS tok_null",
                                      "INSERT INTO bridge_t (v) VALUES ('<#tok_one>-<#my_tok_three>')"}));
    EXPECT_EQ(rc, 0);
    // A NULL stores an empty value: the store appends "tok_null=" for a name it does not hold yet.
    EXPECT_EQ(host.tokens(), (QStringList{"tok_one=1", "my_tok_three=m", "tok_null="}));
    EXPECT_EQ(Values(), QStringList{"1-m"});
    EXPECT_EQ(log.lines.first(), QStringLiteral("MySQL1->ExecuteSQL:Start"));
    EXPECT_EQ(log.lines.last(), QStringLiteral("MySQL1->ExecuteSQL:End"));
}

TEST_F(SqlRunner, InjectionThroughATokenStaysAString)
{
    const QString attack = QStringLiteral("x'); DROP TABLE bridge_t; -- \\' <#tok_other>");
    host.tokens() << QStringLiteral("tok_attack=") + attack << QStringLiteral("tok_other=expanded");
    EXPECT_EQ(ExecuteSQL(QStringLiteral("INSERT INTO bridge_t (v) VALUES ('<#tok_attack>')")), 0);
    EXPECT_EQ(Values(), QStringList{attack}) << "the value arrives whole and its tag is not expanded";
}

TEST_F(SqlRunner, ControlColumnsAndKinds)
{
    struct Case {
        const char *name;
        QString script;
        QStringList rows;      // bridge_t afterwards
        const char *memo;      // Memo1 afterwards
        const char *calls;     // ChatGPT1 calls
        bool endLogged;
    };
    const Case cases[] = {
        {"memo_takes_last_row",
         Script({"SELECT 'first' AS `cmd_Memo3->Text` UNION ALL SELECT ' last '", "INSERT INTO bridge_t (v) VALUES ('after')"}),
         {"after"}, "last", "", true},
        {"timer2_false_stops_mid_row",
         Script({"SELECT 'before' AS `cmd_Memo3->Text`, ' false ' AS `cmd_Timer2->Enabled`, 'x' AS tok_late",
                 "INSERT INTO bridge_t (v) VALUES ('never')"}),
         {}, "before", "", true},
        {"timer3_true_goes_on",
         Script({"SELECT 'true' AS `cmd_Timer3->Enabled`, 'False' AS `cmd_Timer2->Enabled`",
                 "INSERT INTO bridge_t (v) VALUES ('ran')"}),
         {"ran"}, "Memo1", "", true},
        {"chatgpt_per_row", Script({"SELECT 'p1' AS cmd_ChatGPT UNION ALL SELECT 'p2'"}), {}, "Memo1",
         "ChatGPT1(p1);ChatGPT1(p2)", true},
        {"exit_in_capitals_ends",
         Script({"INSERT INTO bridge_t (v) VALUES ('one')", "EXITING now", "INSERT INTO bridge_t (v) VALUES ('two')"}),
         {"one"}, "Memo1", "", true},
        {"notexec_skipped",
         Script({"notexec_INSERT INTO bridge_t (v) VALUES ('no')", "insert into bridge_t (v) values ('50%')"}),
         {"50%"}, "Memo1", "", true},
        {"full_width_percent", Script({QStringLiteral("INSERT INTO bridge_t (v) VALUES ('50％')").toUtf8().constData()}),
         {"50%"}, "Memo1", "", true},
        {"empty_script", QString(), {}, "Memo1", "", true},
        {"no_rows", Script({"SELECT v AS tok_v FROM bridge_t"}), {}, "Memo1", "", true},
        {"error_keeps_earlier_work",
         Script({"INSERT INTO bridge_t (v) VALUES ('kept')", "INSERT INTO no_such_table VALUES (1)",
                 "INSERT INTO bridge_t (v) VALUES ('never')"}),
         {"kept"}, "Memo1", "", false},
        {"two_statements_in_one_are_refused", Script({"INSERT INTO bridge_t (v) VALUES ('a'); DROP TABLE bridge_t"}), {},
         "Memo1", "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Exec("DELETE FROM bridge_t");
        host.memo1 = QStringLiteral("Memo1");
        host.calls.clear();
        host.tokens().clear();
        LogLines log;
        const int rc = ExecuteSQL(c.script);
        EXPECT_EQ(Values(), c.rows);
        EXPECT_EQ(host.memo1, QString::fromUtf8(c.memo));
        EXPECT_EQ(host.calls.join(QLatin1Char(';')), QString::fromUtf8(c.calls));
        EXPECT_EQ(rc, c.endLogged ? 0 : 1);
        EXPECT_EQ(log.Contains(QStringLiteral("MySQL1->ExecuteSQL:End")), c.endLogged);
        EXPECT_FALSE(host.tokens().join(';').contains(QLatin1String("tok_late")));
    }
}

TEST_F(SqlRunner, ErrorLineNamesTheStatement)
{
    LogLines log;
    EXPECT_EQ(ExecuteSQL(QStringLiteral("INSERT INTO no_such_table VALUES ('<#tok_none>')")), 1);
    ASSERT_FALSE(log.lines.isEmpty());
    EXPECT_TRUE(log.lines.last().startsWith(QStringLiteral("MySQL1->ExecuteSQL:Error ")));
    EXPECT_TRUE(log.lines.last().endsWith(QStringLiteral(" SQL=INSERT INTO no_such_table VALUES ('')")))
        << log.lines.last().toStdString();
}

TEST_F(SqlRunner, ClosedConnectionRunsNothing)
{
    SqlConnection closed;
    host.host().SQLConnection = &closed;
    LogLines log;
    EXPECT_EQ(ExecuteSQL(QStringLiteral("INSERT INTO bridge_t (v) VALUES ('x')")), 0);
    EXPECT_TRUE(log.lines.isEmpty());
    host.host().SQLConnection = &connection;
    EXPECT_TRUE(Values().isEmpty());
}

TEST_F(SqlRunner, SqlFileOfANativeCommand)
{
    testsupport::TempDir dir;
    const QString exeDir = QString::fromStdString(dir.path()) + QLatin1Char('/');
    struct RestoreFolders {
        QString exe = g_ExeDir;
        QString include = g_IncludeDir;
        ~RestoreFolders()
        {
            g_ExeDir = exe;
            g_IncludeDir = include;
        }
    } restore;
    g_ExeDir = exeDir;
    g_IncludeDir = exeDir + QStringLiteral("include/");
    ASSERT_TRUE(QDir().mkpath(g_IncludeDir));
    // UTF-16 with its byte-order mark, as a script saved by a Windows editor would be.
    QFile file(g_IncludeDir + QStringLiteral("fill.sql"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    const QString script = QStringLiteral("INSERT INTO bridge_t (v) VALUES ('日本')\r\n") + kSep +
                           QStringLiteral("\r\nINSERT INTO bridge_t (v) VALUES ('<#tok_v>')\r\n");
    file.write(QByteArray("\xFF\xFE", 2));
    file.write(QByteArray(reinterpret_cast<const char *>(script.utf16()), script.size() * 2));
    file.close();
    host.tokens() << QStringLiteral("tok_v=x");
    LogLines log;
    ExecuteNative(QStringLiteral("execSQLFile=fill.sql"));
    EXPECT_EQ(Values(), (QStringList{QStringLiteral("日本"), QStringLiteral("x")})) << log.lines.join('\n').toStdString();
}
