#include "scripting/sql_runner.h"

#include "platform/sql_connection.h"
#include "scripting/token_store.h"
#include "tests/scripting/sql_runner_fixture.h"

#include <gtest/gtest.h>

#include <iostream>

// What the server sets for a session on its own, before or after the script's first statement: the
// character set it reads statements in and the sql_mode that decides how quotes are read.

namespace {

// What the server itself says: each character set it offers for statements (SET NAMES takes it) whose
// two-byte characters can end on the byte of a backslash (0x5C) or of a quote (0x27).
QStringList SetsWhoseCharactersEndOnAsciiBytes(SqlConnection &connection)
{
    QStringList sets;
    SqlQuery names(connection);
    QString error;
    EXPECT_TRUE(names.Exec(QStringLiteral("SHOW CHARACTER SET WHERE Maxlen > 1"), &error)) << error.toStdString();
    for (const auto &row : names.Rows()) {
        const QString set = *row[0];
        SqlQuery q(connection);
        if (!q.Exec(QStringLiteral("SET NAMES ") + set, &error))
            continue; // not a set statements can be written in (ucs2, utf16, utf32)
        EXPECT_TRUE(q.Exec(QStringLiteral("SET NAMES utf8mb4"), &error));
        EXPECT_TRUE(q.Exec(QStringLiteral("WITH RECURSIVE b(n) AS (SELECT 128 UNION ALL SELECT n + 1 FROM b WHERE n < "
                                          "255) SELECT COUNT(*) FROM b WHERE CHAR_LENGTH(CONVERT(UNHEX(CONCAT(HEX(n), "
                                          "'5C')) USING %1)) = 1 OR CHAR_LENGTH(CONVERT(UNHEX(CONCAT(HEX(n), '27')) "
                                          "USING %1)) = 1")
                               .arg(set),
                           &error))
            << error.toStdString();
        if (q.Rows().size() == 1 && q.Rows()[0][0] && q.Rows()[0][0]->toInt() > 0)
            sets << set;
    }
    return sets;
}

} // namespace

// Values that end their quotes when the server reads the UTF-8 statement in a set whose characters can
// end on a backslash or a backquote: whatever way the set came (the script's SET NAMES or
// character_set_client, the connection's option, the server's init_connect), no statement changes.
// Text other than ASCII is then refused with the set named; ASCII text is placed as anywhere else.
TEST_F(SqlRunner, ClientCharacterSetsCannotOpenTheQuotes)
{
    const QStringList sets = SetsWhoseCharactersEndOnAsciiBytes(connection);
    for (const char *needed : {"sjis", "cp932", "gbk", "big5"})
        EXPECT_TRUE(sets.contains(QLatin1String(needed))) << needed << " in " << sets.join(' ').toStdString();

    Exec("DROP TABLE IF EXISTS cs_t");
    Exec("CREATE TABLE cs_t (id INT, v VARCHAR(200)) CHARACTER SET utf8mb4");
    auto &server = testsupport::MariaDbServer::Shared();
    std::string rootError;
    const QStringList initConnectAccount = InitConnectAccount();
    const QString insert = QStringLiteral("INSERT INTO cs_t (id, v) VALUES (1, '<#tok_v>')");
    const QString attack = QStringLiteral("'),(2,0x494e4a)#");
    struct Case {
        const char *name;
        QString statement;
        QString value;
        bool ascii; // the whole statement is ASCII: it runs under every set
    };
    const Case cases[] = {
        {"hiragana_a", insert, QStringLiteral("ぁ") + attack, false},
        {"ends_on_0xbf", insert, QStringLiteral("タ") + attack, false},
        {"ends_on_0x81", insert, QStringLiteral("ā") + attack, false},
        {"ends_on_0xa1", insert, QStringLiteral("ち") + attack, false},
        {"script_text_before_ascii_value", QStringLiteral("INSERT INTO cs_t (id, v) VALUES (1, 'ア<#tok_v>')"), attack,
         false},
        {"backquoted_name", QStringLiteral("SELECT 1 AS `<#tok_v>`"), QStringLiteral("aぁ`, 'INJ' AS tok_inj #"),
         false},
        {"ascii_value", insert, attack, true},
    };
    enum class Route { SetNames, CharacterSetClient, ConnectionOption, InitConnect };
    const std::pair<Route, const char *> routes[] = {{Route::SetNames, "set_names"},
                                                     {Route::CharacterSetClient, "character_set_client"},
                                                     {Route::ConnectionOption, "connection_option"},
                                                     {Route::InitConnect, "init_connect"}};
    int changed = 0;
    int runs = 0;
    for (const QString &set : sets) {
        for (const auto &[route, routeName] : routes) {
            for (const Case &c : cases) {
                SCOPED_TRACE(set.toStdString() + " " + routeName + " " + c.name);
                ++runs;
                Exec("DELETE FROM cs_t");
                host.tokens() = QStringList{QStringLiteral("tok_v=") + c.value};
                SqlConnection other;
                other.Params() = connection.Params();
                QString script = c.statement;
                if (route == Route::SetNames)
                    script = QStringLiteral("SET NAMES ") + set + kSep + script;
                if (route == Route::CharacterSetClient)
                    script = QStringLiteral("SET character_set_client = ") + set + kSep + script;
                if (route == Route::ConnectionOption)
                    other.characterSet = set.toLatin1();
                if (route == Route::InitConnect) {
                    ASSERT_TRUE(server.RunAsRoot({"SET GLOBAL init_connect = 'SET NAMES " + set.toStdString() + "'"},
                                                 &rootError))
                        << rootError;
                    other.Params() = initConnectAccount;
                }
                const bool ownConnection = route == Route::ConnectionOption || route == Route::InitConnect;
                if (ownConnection) {
                    QString error;
                    ASSERT_TRUE(other.Open(&error)) << error.toStdString();
                    host.host().SQLConnection = &other;
                }
                LogLines log;
                const int rc = ExecuteSQL(script);
                host.host().SQLConnection = &connection;
                other.Close();
                if (route == Route::InitConnect) {
                    ASSERT_TRUE(server.RunAsRoot({"SET GLOBAL init_connect = ''"}, &rootError)) << rootError;
                }
                Exec("SET NAMES utf8mb4");

                SqlQuery rows(connection);
                QString error;
                ASSERT_TRUE(rows.Exec(QStringLiteral("SELECT id, v FROM cs_t ORDER BY id"), &error));
                const bool injected =
                    rows.Rows().size() > 1 || FindTokenLine(host.tokens(), QStringLiteral("tok_inj")) >= 0;
                changed += injected ? 1 : 0;
                EXPECT_FALSE(injected) << log.lines.join('\n').toStdString();
                if (c.ascii) {
                    EXPECT_EQ(rc, 0) << log.lines.join('\n').toStdString();
                    ASSERT_EQ(rows.Rows().size(), 1u);
                    EXPECT_EQ(rows.Rows()[0][1], std::optional<QString>(c.value));
                } else {
                    EXPECT_EQ(rc, 1);
                    EXPECT_TRUE(log.Contains(QStringLiteral("MySQL1->ExecuteSQL:Error token values are not placed in "
                                                            "a statement with text other than ASCII while the server "
                                                            "reads statements as ") +
                                             set))
                        << log.lines.join('\n').toStdString();
                }
            }
        }
    }
    std::cout << "[ figures ] statements changed by a value under a client character set: " << changed << " of " << runs
              << " (" << sets.join(' ').toStdString() << ")\n";

    // The same values under the program's own UTF-8 reach the table whole.
    for (const Case &c : cases) {
        if (c.statement != insert)
            continue;
        SCOPED_TRACE(std::string("utf8mb4 ") + c.name);
        Exec("DELETE FROM cs_t");
        host.tokens() = QStringList{QStringLiteral("tok_v=") + c.value};
        EXPECT_EQ(ExecuteSQL(QStringLiteral("SET NAMES utf8mb4") + kSep + c.statement), 0);
        SqlQuery rows(connection);
        QString error;
        ASSERT_TRUE(rows.Exec(QStringLiteral("SELECT v FROM cs_t"), &error));
        ASSERT_EQ(rows.Rows().size(), 1u);
        EXPECT_EQ(rows.Rows()[0][0], std::optional<QString>(c.value));
    }
    Exec("DROP TABLE cs_t");
}

// The server may set the session's sql_mode as an account logs in (init_connect), after the handshake
// has reported the mode it started with. The values of the very first statement are placed for the
// mode the session really has, whichever way it was changed; later statements follow the script's own
// changes of the mode.
TEST_F(SqlRunner, ValuesFollowTheModeTheServerSetsAtLogin)
{
    Exec("DROP TABLE IF EXISTS mode_t");
    Exec("CREATE TABLE mode_t (id INT AUTO_INCREMENT PRIMARY KEY, v VARCHAR(200)) CHARACTER SET utf8mb4");
    auto &server = testsupport::MariaDbServer::Shared();
    std::string rootError;
    // Read in the other mode, each value would end its quotes and add the row 'INJ'.
    const QString inject = QStringLiteral("), (0x494e4a) -- ");
    const QString one = QStringLiteral("INSERT INTO mode_t (v) VALUES ('<#tok_a>')");
    const QString two = QStringLiteral("INSERT INTO mode_t (v) VALUES ('<#tok_a>'), ('<#tok_b>')");
    struct Case {
        const char *name;
        const char *serverMode;  // the server's own sql_mode, which the handshake reports
        const char *initConnect; // run as the account logs in; quotes doubled
        QString script;
        QStringList values; // tok_a and, where the script has it, tok_b: one row each, whole
    };
    const Case cases[] = {
        {"login_turns_escapes_off", "", "SET sql_mode = ''NO_BACKSLASH_ESCAPES''", one, {"a\\'" + inject}},
        {"login_adds_to_the_mode",
         "STRICT_TRANS_TABLES",
         "SET SESSION sql_mode = CONCAT(@@sql_mode, '',NO_BACKSLASH_ESCAPES'')",
         one,
         {"a\\'" + inject}},
        {"login_turns_escapes_on", "NO_BACKSLASH_ESCAPES", "SET sql_mode = ''''", two, {"x\\", inject}},
        {"text_other_than_ascii",
         "",
         "SET sql_mode = ''NO_BACKSLASH_ESCAPES''",
         one,
         {QStringLiteral("ä\\'") + inject}},
        {"server_mode_alone", "NO_BACKSLASH_ESCAPES", "", one, {"a\\'" + inject}},
        {"script_changes_the_mode_after_login",
         "",
         "SET sql_mode = ''NO_BACKSLASH_ESCAPES''",
         QStringLiteral("SET sql_mode = ''") + kSep + two,
         {"x\\", inject}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Exec("DELETE FROM mode_t");
        ASSERT_TRUE(server.RunAsRoot({std::string("SET GLOBAL sql_mode = '") + c.serverMode + "'",
                                      std::string("SET GLOBAL init_connect = '") + c.initConnect + "'"},
                                     &rootError))
            << rootError;
        SqlConnection login;
        login.Params() = InitConnectAccount();
        QString error;
        const bool opened = login.Open(&error);
        ASSERT_TRUE(server.RunAsRoot({"SET GLOBAL sql_mode = DEFAULT", "SET GLOBAL init_connect = ''"}, &rootError))
            << rootError;
        ASSERT_TRUE(opened) << error.toStdString();
        host.tokens() =
            QStringList{QStringLiteral("tok_a=") + c.values.value(0), QStringLiteral("tok_b=") + c.values.value(1)};
        host.host().SQLConnection = &login;
        LogLines log;
        const int rc = ExecuteSQL(c.script);
        host.host().SQLConnection = &connection;
        EXPECT_EQ(rc, 0) << log.lines.join('\n').toStdString();
        SqlQuery rows(connection);
        ASSERT_TRUE(rows.Exec(QStringLiteral("SELECT v FROM mode_t ORDER BY id"), &error)) << error.toStdString();
        QStringList stored;
        for (const auto &row : rows.Rows())
            stored << row[0].value_or(QStringLiteral("<null>"));
        EXPECT_EQ(stored, c.values) << "rows: " << stored.join(QStringLiteral(" | ")).toStdString() << "\n"
                                    << log.lines.join('\n').toStdString();
    }
    Exec("DROP TABLE mode_t");
}
