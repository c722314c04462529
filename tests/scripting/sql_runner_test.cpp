/*
 * Checks how SQL scripts are split, how token tags in them are replaced, and what then happens on
 * a real MariaDB server. The plain tests call SplitSqlScript and ExpandSqlTokenTags on text alone.
 * Those on the SqlRunner fixture go through ExecuteSQL, or ExecuteNative for a script file, which
 * reach the connection and the token list through the fixture's host. Results are read from the
 * rows of bridge_t, the tokens, the host's recorded memo and calls, and the log. Cases in one loop
 * share that state, so what an earlier case left must be reset before the next one runs.
 */
#include "scripting/sql_runner.h"

#include "platform/app_folders.h"
#include "platform/sql_connection.h"
#include "scripting/native_command.h"
#include "scripting/sql_tag_expansion.h"
#include "scripting/token_store.h"
#include "tests/scripting/sql_runner_fixture.h"
#include "tests/support/subprocess.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

TEST(SqlScript, Statements)
{
    struct Case {
        const char *name;
        QString script;
        QStringList want;
    };
    // A separator may stand anywhere, even inside a line, and the text around it keeps its line
    // ends. One at the very end leaves an empty last part, while an empty script has no parts at
    // all. Thirty number signs also separate: of forty, the first thirty are taken and the other
    // ten start the next part, and twenty-nine are plain text.
    const Case cases[] = {
        {"no_separator", QStringLiteral("select 1"), {"select 1"}},
        {"separator_anywhere", QStringLiteral("a") + kSep + QStringLiteral("b\n") + kSep, {"a", "b\n", ""}},
        {"number_signs", QStringLiteral("a\n") + QString(30, '#') + QStringLiteral("\nb"), {"a\n", "\nb"}},
        {"forty_number_signs",
         QStringLiteral("a") + QString(40, '#') + QStringLiteral("b"),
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
    // tok_tag holds a tag as its value, TOK_B and tok_b differ only in case so that the order of
    // the list decides, and "bare" has no equals sign.
    const QStringList tokens = {"tok_a=x'y", "tok_tag=<#tok_a>", "user=u", "TOK_B=first", "tok_b=second", "bare"};
    struct Case {
        const char *name;
        const char *text;
        const char *want;
    };
    // Expansion ends the text with CR LF, so most results carry one that the input lacks. Blanks
    // after "<" and "#" are allowed in a tag and anything after the name is ignored. Blanks after
    // a "<" are dropped even when no tag follows, so "a <  b" becomes "a <b".
    const Case cases[] = {
        {"value_escaped", "v='<#tok_a>'", "v='x\\'y'\r\n"},
        {"blanks_and_params", "'< # tok_a p=1>'", "'x\\'y'\r\n"},
        {"missing_token_empty", "[<#tok_none>]", "[]\r\n"},
        {"any_name", "'<#user>'", "'u'\r\n"},
        {"value_not_expanded_again", "'<#tok_tag>'", "'<#tok_a>'\r\n"},
        {"not_a_tag_drops_blanks", "a <  b", "a <b\r\n"},
        // The unclosed tag takes the rest, the line end included.
        {"unclosed_tag_ends_text", "'a<#tok_a b", "'ax\\'y"},
        {"percent_untouched", "50%", "50%\r\n"},
        {"first_line_any_case", "'<#tok_b>'", "'first'\r\n"},
        {"line_without_value", "[<#bare>]", "[]\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QString out;
        QString error;
        ASSERT_TRUE(ExpandSqlTokenTags(tokens, QString::fromUtf8(c.text), true, out, &error)) << error.toStdString();
        EXPECT_EQ(out, QString::fromUtf8(c.want));
    }
}

// Each value takes the form of the place its tag stands in, so that it can never end that place.
TEST(SqlScript, ValuesFitTheirPlace)
{
    struct Case {
        const char *name;
        const char *text;
        const char *value;
        bool backslashEscapes;
        const char *want; // without the final line end; nullptr: refused
    };
    const Case cases[] = {
        {"quoted_quote", "v='<#tok_v>'", "a'b", true, "v='a\\'b'"},
        {"quoted_quote_without_escapes", "v='<#tok_v>'", "a'b\\", false, "v='a''b\\'"},
        {"quoted_keeps_mysql_escapes", "v='<#tok_v>'", "one\\ntwo\\\\", true, "v='one\\ntwo\\\\'"},
        {"quoted_backslash_before_quote_is_a_backslash", "v='<#tok_v>'", "\\'); DROP", true, "v='\\\\\\'); DROP'"},
        {"quoted_trailing_backslash", "v='<#tok_v>'", "x\\", true, "v='x\\\\'"},
        {"quoted_after_doubled_quote", "v='it''s <#tok_v>'", "a'", true, "v='it''s a\\''"},
        {"quoted_after_escaped_quote", "v='it\\'s <#tok_v>'", "a'", true, "v='it\\'s a\\''"},
        {"double_quoted", "v=\"<#tok_v>\"", "a\"b\\\"", true, "v=\"a\"\"b\\\\\"\"\""},
        {"backquoted_name", "SELECT `<#tok_v>`", "a`b", true, "SELECT `a``b`"},
        {"line_comment", "-- <#tok_v>\nSELECT 1", "x\nDROP TABLE t", true, "-- x DROP TABLE t\nSELECT 1"},
        {"hash_comment", "# <#tok_v>\nSELECT 1", "x\r\nDROP", true, "# x  DROP\nSELECT 1"},
        {"dashes_then_dash_comment", "1 ---- <#tok_v>\n", "\nx", true, "1 ----  x\n"},
        {"block_comment", "/* <#tok_v> */ SELECT 1", "*/ DROP", true, "/*    DROP */ SELECT 1"},
        {"quote_in_comment_opens_nothing", "-- it's\nv='<#tok_v>'", "a b", true, "-- it's\nv='a b'"},
        {"full_width_percent_in_quotes", "v='<#tok_v>'", "50\xEF\xBC\x85", true, "v='50%'"},
        {"full_width_percent_in_backquotes", "SELECT `<#tok_v>`", "a\xEF\xBC\x85", true, "SELECT `a%`"},
        {"after_escaping_backslash", "v='a\\<#tok_v>'", "x", true, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QStringList tokens = {QStringLiteral("tok_v=") + QString::fromUtf8(c.value)};
        QString out;
        QString error;
        const bool ok = ExpandSqlTokenTags(tokens, QString::fromUtf8(c.text), c.backslashEscapes, out, &error);
        // The one refused case has a backslash just before the tag, which would escape the first
        // character of whatever value came in. The error has to name the token so that the
        // script's author can find the tag.
        if (!c.want) {
            EXPECT_FALSE(ok);
            EXPECT_TRUE(error.contains(QLatin1String("tok_v"))) << error.toStdString();
            continue;
        }
        ASSERT_TRUE(ok) << error.toStdString();
        EXPECT_EQ(out, QString::fromUtf8(c.want) + QStringLiteral("\r\n"));
    }
}

// Outside quotes a value stands as it is when it is a number, a plain name or a list of those (a table,
// a column, the list of "in (...)"); anything else would change the statement, and is refused rather
// than turned into a quoted text whose meaning differs.
TEST(SqlScript, ValuesOutsideQuotesStandAsTheyAreOrAreRefused)
{
    struct Case {
        const char *name;
        const char *text;
        const char *value;
        const char *want; // without the final line end; nullptr: refused
    };
    const Case cases[] = {
        {"table_name", "SELECT * FROM <#tok_v>", "wdb_items", "SELECT * FROM wdb_items"},
        {"qualified_name", "SELECT * FROM <#tok_v>", "quorvel_test.wdb_items", "SELECT * FROM quorvel_test.wdb_items"},
        {"column_name", "SELECT <#tok_v> FROM t", "name", "SELECT name FROM t"},
        {"list_of_numbers", "WHERE id IN (<#tok_v>)", "1,2,3", "WHERE id IN (1,2,3)"},
        {"list_with_blanks", "WHERE id IN (<#tok_v>)", " 1, 2 ,\t3 ", "WHERE id IN ( 1, 2 ,\t3 )"},
        {"list_of_names", "SELECT <#tok_v> FROM t", "a,b.c", "SELECT a,b.c FROM t"},
        {"name_of_other_letters", "SELECT <#tok_v> FROM t", "\xE5\x90\x8D\xE5\x89\x8D",
         "SELECT \xE5\x90\x8D\xE5\x89\x8D FROM t"},
        {"plus_sign", "SELECT <#tok_v>", "+3", "SELECT +3"},
        {"negative_exponent", "id=<#tok_v>", "-12.5e3", "id=-12.5e3"},
        {"hex_literal", "SELECT <#tok_v>", "0x10", "SELECT 0x10"},
        {"binary_literal", "SELECT <#tok_v>", "0b101", "SELECT 0b101"},
        {"leading_point", "SELECT <#tok_v>", ".5", "SELECT .5"},
        {"minus_after_minus_is_no_comment", "SELECT 1-<#tok_v>", "-1", "SELECT 1--1"},
        {"executable_comment_is_statement_text", "/*!<#tok_v> */", "40101", "/*!40101 */"},
        {"empty", "SELECT 1 <#tok_v>", "", "SELECT 1 "},
        {"condition", "id=<#tok_v>", "1 OR 1=1", nullptr},
        {"second_statement", "id=<#tok_v>", "1;DROP TABLE t", nullptr},
        {"quoted_text", "id=<#tok_v>", "'x'", nullptr},
        {"comment_start", "id=<#tok_v>", "1 -- x", nullptr},
        {"words", "SELECT <#tok_v>", "a b", nullptr},
        {"call", "SELECT <#tok_v>", "sleep(10)", nullptr},
        {"two_signs", "SELECT <#tok_v>", "--1", nullptr},
        {"empty_item", "WHERE id IN (<#tok_v>)", "1,,2", nullptr},
        {"line_break", "SELECT <#tok_v>", "1\n", nullptr},
        {"full_width_percent", "SELECT <#tok_v>", "50\xEF\xBC\x85", nullptr},
        {"executable_comment_text", "/*!<#tok_v> */", "1 OR 1", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QStringList tokens = {QStringLiteral("tok_v=") + QString::fromUtf8(c.value)};
        QString out;
        QString error;
        bool placed = false;
        const bool ok = ExpandSqlTokenTags(tokens, QString::fromUtf8(c.text), true, out, &error, &placed);
        if (!c.want) {
            EXPECT_FALSE(ok) << out.toStdString();
            // The whole message is compared because the runner writes the same text to its log,
            // where a later test looks for it.
            EXPECT_EQ(error,
                      QStringLiteral("the value of <#tok_v> stands outside quotes and is neither a number nor a "
                                     "plain name"));
            continue;
        }
        ASSERT_TRUE(ok) << error.toStdString();
        EXPECT_EQ(out, QString::fromUtf8(c.want) + QStringLiteral("\r\n"));
        // An empty value expands without an error but does not count as placed, so the flag stays
        // false for it.
        EXPECT_EQ(placed, *c.value != 0);
    }
}

TEST_F(SqlRunner, TokenColumnsAreStoredAndUsedByLaterStatements)
{
    LogLines log;
    // The second statement uses tokens that the first one stores, so its tags can only be expanded
    // after the first has run. The test for "tok_" in a column name heeds case and accepts it
    // anywhere in the name: my_tok_three is stored, TOK_two is not.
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
    // The value combines a quote that would end the string, a second statement, a comment start, a
    // backslash before a quote, and a tag of another token. Reading the row back also shows that
    // the table is still there.
    const QString attack = QStringLiteral("x'); DROP TABLE bridge_t; -- \\' <#tok_other>");
    host.tokens() << QStringLiteral("tok_attack=") + attack << QStringLiteral("tok_other=expanded");
    EXPECT_EQ(ExecuteSQL(QStringLiteral("INSERT INTO bridge_t (v) VALUES ('<#tok_attack>')")), 0);
    EXPECT_EQ(Values(), QStringList{attack}) << "the value arrives whole and its tag is not expanded";
}

// Whatever a token holds and wherever its tag stands, the server runs the statement the script wrote.
TEST_F(SqlRunner, TokenValuesNeverChangeTheStatement)
{
    const QString drop = QStringLiteral("); DROP TABLE bridge_t; -- ");
    struct Case {
        const char *name;
        const char *mode; // the session's sql_mode for the row
        QString statement;
        QString value;
        QString stored; // empty: the statement is refused and nothing is stored
    };
    // The values try to leave their place in the statement by a quote, a trailing backslash, a
    // line break or a comment end. The two comment cases must store 'c', the text the script
    // itself wrote. Without quotes, 42 goes in as a number and the quoted text is refused.
    const Case cases[] = {
        {"single_quotes", "", "INSERT INTO bridge_t (v) VALUES ('<#tok_v>')", "a'" + drop, "a'" + drop},
        {"trailing_backslash", "", "INSERT INTO bridge_t (v) VALUES ('<#tok_v>')", "x\\", "x\\"},
        {"escaped_quote_in_value", "", "INSERT INTO bridge_t (v) VALUES ('<#tok_v>')", "x\\'" + drop, "x\\'" + drop},
        {"double_quotes", "", "INSERT INTO bridge_t (v) VALUES (\"<#tok_v>\")", "a\"" + drop, "a\"" + drop},
        {"no_quotes", "", "INSERT INTO bridge_t (v) VALUES (<#tok_v>)", "'x'" + drop, ""},
        {"number", "", "INSERT INTO bridge_t (v) VALUES (<#tok_v>)", "42", "42"},
        {"line_comment", "", "INSERT INTO bridge_t (v) -- <#tok_v>\nVALUES ('c')", "\nVALUES ('evil') --", "c"},
        {"block_comment", "", "INSERT INTO bridge_t (v) /* <#tok_v> */ VALUES ('c')", "*/ VALUES ('evil') /*", "c"},
        {"without_backslash_escapes", "NO_BACKSLASH_ESCAPES", "INSERT INTO bridge_t (v) VALUES ('<#tok_v>')",
         "a\\'" + drop, "a\\'" + drop},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Exec("DELETE FROM bridge_t");
        // The mode is set on the same session that ExecuteSQL uses. Under NO_BACKSLASH_ESCAPES a
        // backslash is an ordinary character, so a quote in the value has to be doubled; a
        // backslash before it would let the string end there.
        Exec((std::string("SET SESSION sql_mode = '") + c.mode + "'").c_str());
        host.tokens() = QStringList{QStringLiteral("tok_v=") + c.value};
        EXPECT_EQ(ExecuteSQL(c.statement), c.stored.isEmpty() ? 1 : 0);
        // Put back before the rows are read, so that the mode of one case does not reach the
        // statements of the next.
        Exec("SET SESSION sql_mode = DEFAULT");
        // The SELECT behind Values would fail if a value had managed to drop the table, so this
        // checks both the row and the table.
        EXPECT_EQ(Values(), c.stored.isEmpty() ? QStringList() : QStringList{c.stored});
    }
}

// What a script gets from a value outside quotes: the rows the statement selects with the value as it
// stands (a table, a column, a list), or, for a value that would change the statement, no statement at
// all and the error in the log.
TEST_F(SqlRunner, ValuesOutsideQuotesGiveTheRowsTheScriptAsksFor)
{
    Exec("DROP TABLE IF EXISTS wdb_items");
    Exec("CREATE TABLE wdb_items (id INT PRIMARY KEY, name VARCHAR(20), n INT)");
    Exec("INSERT INTO wdb_items VALUES (1, 'one', 10), (2, 'two', 20), (3, 'three', 30), (4, 'four', 40)");
    struct Case {
        const char *name;
        const char *statement; // its rows end in the token tok_got
        const char *value;
        const char *got; // nullptr: the statement is refused
    };
    // The result shows that the value acted as part of the statement: the list 1,2,3 selects three
    // names, and n is read as a column and gives 10,20,30,40, not the letter n four times. A hex
    // literal is a string by default in MySQL, so "+ 0" is there to make 0x10 the number 16.
    const Case cases[] = {
        {"list_in_in", "SELECT GROUP_CONCAT(name ORDER BY id) AS tok_got FROM wdb_items WHERE id IN (<#tok_v>)",
         "1,2,3", "one,two,three"},
        {"table_name", "SELECT GROUP_CONCAT(name ORDER BY id) AS tok_got FROM <#tok_v> WHERE id < 3", "wdb_items",
         "one,two"},
        {"column_name", "SELECT GROUP_CONCAT(<#tok_v> ORDER BY id) AS tok_got FROM wdb_items", "n", "10,20,30,40"},
        {"plus_sign", "SELECT name AS tok_got FROM wdb_items WHERE id = <#tok_v>", "+3", "three"},
        {"hex_number", "SELECT <#tok_v> + 0 AS tok_got", "0x10", "16"},
        {"condition_refused", "SELECT GROUP_CONCAT(name) AS tok_got FROM wdb_items WHERE id = <#tok_v>", "1 OR 1=1",
         nullptr},
        {"words_refused", "SELECT GROUP_CONCAT(name) AS tok_got FROM wdb_items WHERE name = <#tok_v>", "one two",
         nullptr},
        {"quoted_list_refused", "SELECT GROUP_CONCAT(name) AS tok_got FROM wdb_items WHERE id IN (<#tok_v>)", "'1','2'",
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Replacing the whole list also removes the tok_got of the case before, which could
        // otherwise pass for this one's result.
        host.tokens() = QStringList{QStringLiteral("tok_v=") + QString::fromUtf8(c.value)};
        LogLines log;
        const int rc = ExecuteSQL(QString::fromUtf8(c.statement));
        if (!c.got) {
            EXPECT_EQ(rc, 1);
            EXPECT_EQ(host.tokens(), QStringList{QStringLiteral("tok_v=") + QString::fromUtf8(c.value)});
            // A refused statement is logged as the script wrote it, with the tag still in place,
            // since there is no expanded text to show.
            EXPECT_TRUE(log.Contains(QStringLiteral("MySQL1->ExecuteSQL:Error the value of <#tok_v> stands outside "
                                                    "quotes and is neither a number nor a plain name SQL=") +
                                     QString::fromUtf8(c.statement)))
                << log.lines.join('\n').toStdString();
            continue;
        }
        EXPECT_EQ(rc, 0) << log.lines.join('\n').toStdString();
        EXPECT_EQ(GetToken(host.tokens(), QStringLiteral("tok_got")), QString::fromUtf8(c.got));
    }
    // SetUp recreates bridge_t only, and the server is shared between tests, so this table has to
    // be removed here.
    Exec("DROP TABLE wdb_items");
}

// The SQL-driven prompt stores its answer with each line feed written as \n (so that the token holds no
// line break); in a quoted text the server reads that as the line feed it was.
TEST_F(SqlRunner, AnswerLineBreaksReachTheTable)
{
    // In this token \n is two characters, a backslash and an n, which expansion must leave alone
    // while it still escapes the quote in "it's". The double quotes need nothing, as the tag
    // stands in single quotes.
    host.tokens() << QStringLiteral("tok_ChatGPT_Response_content=[[b]]one[[/b]]\\ntwo \"2\" it's\\n||3");
    EXPECT_EQ(ExecuteSQL(QStringLiteral("INSERT INTO bridge_t (v) VALUES ('<#tok_ChatGPT_Response_content>')")), 0);
    EXPECT_EQ(Values(), QStringList{QStringLiteral("[[b]]one[[/b]]\ntwo \"2\" it's\n||3")});
}

TEST_F(SqlRunner, TagAfterAnEscapingBackslashIsRefused)
{
    LogLines log;
    host.tokens() << QStringLiteral("tok_v=x");
    // The server would receive 'a\x' and read the backslash together with the x, so the statement
    // is refused before anything is inserted.
    EXPECT_EQ(ExecuteSQL(QStringLiteral("INSERT INTO bridge_t (v) VALUES ('a\\<#tok_v>')")), 1);
    EXPECT_TRUE(Values().isEmpty());
    EXPECT_TRUE(
        log.Contains(QStringLiteral("MySQL1->ExecuteSQL:Error the tag <#tok_v> follows an escaping backslash")));
}

TEST_F(SqlRunner, ControlColumnsAndKinds)
{
    struct Case {
        const char *name;
        QString script;
        QStringList rows;  // bridge_t afterwards
        const char *memo;  // Memo1 afterwards
        const char *calls; // ChatGPT1 calls
        bool endLogged;
    };
    // Columns act from left to right, row by row. For the memo, values are trimmed and the last
    // row wins. A Timer2 column of ' false ' ends the script at once, so tok_late to its right is
    // not stored and the next statement does not run, yet this counts as success; 'False' with a
    // capital lets it go on. A statement that begins with "exit" in any case ends the script the
    // same way, and "notexec_" skips just its own statement. After an error, earlier inserts stay.
    const Case cases[] = {
        {"memo_takes_last_row",
         Script({"SELECT 'first' AS `cmd_Memo3->Text` UNION ALL SELECT ' last '",
                 "INSERT INTO bridge_t (v) VALUES ('after')"}),
         {"after"},
         "last",
         "",
         true},
        {"timer2_false_stops_mid_row",
         Script({"SELECT 'before' AS `cmd_Memo3->Text`, ' false ' AS `cmd_Timer2->Enabled`, 'x' AS tok_late",
                 "INSERT INTO bridge_t (v) VALUES ('never')"}),
         {},
         "before",
         "",
         true},
        {"timer3_true_goes_on",
         Script({"SELECT 'true' AS `cmd_Timer3->Enabled`, 'False' AS `cmd_Timer2->Enabled`",
                 "INSERT INTO bridge_t (v) VALUES ('ran')"}),
         {"ran"},
         "Memo1",
         "",
         true},
        {"chatgpt_per_row",
         Script({"SELECT 'p1' AS cmd_ChatGPT UNION ALL SELECT 'p2'"}),
         {},
         "Memo1",
         "ChatGPT1(p1);ChatGPT1(p2)",
         true},
        {"exit_in_capitals_ends",
         Script({"INSERT INTO bridge_t (v) VALUES ('one')", "EXITING now", "INSERT INTO bridge_t (v) VALUES ('two')"}),
         {"one"},
         "Memo1",
         "",
         true},
        {"notexec_skipped",
         Script({"notexec_INSERT INTO bridge_t (v) VALUES ('no')", "insert into bridge_t (v) values ('50%')"}),
         {"50%"},
         "Memo1",
         "",
         true},
        {"full_width_percent",
         Script({QStringLiteral("INSERT INTO bridge_t (v) VALUES ('50％')").toUtf8().constData()}),
         {"50%"},
         "Memo1",
         "",
         true},
        {"empty_script", QString(), {}, "Memo1", "", true},
        {"no_rows", Script({"SELECT v AS tok_v FROM bridge_t"}), {}, "Memo1", "", true},
        {"error_keeps_earlier_work",
         Script({"INSERT INTO bridge_t (v) VALUES ('kept')", "INSERT INTO no_such_table VALUES (1)",
                 "INSERT INTO bridge_t (v) VALUES ('never')"}),
         {"kept"},
         "Memo1",
         "",
         false},
        {"two_statements_in_one_are_refused",
         Script({"INSERT INTO bridge_t (v) VALUES ('a'); DROP TABLE bridge_t"}),
         {},
         "Memo1",
         "",
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Exec("DELETE FROM bridge_t");
        // The memo starts with a known text, so a case that expects "Memo1" shows that the script
        // did not write to it.
        host.memo1 = QStringLiteral("Memo1");
        host.calls.clear();
        host.tokens().clear();
        LogLines log;
        const int rc = ExecuteSQL(c.script);
        EXPECT_EQ(Values(), c.rows);
        EXPECT_EQ(host.memo1, QString::fromUtf8(c.memo));
        EXPECT_EQ(host.calls.join(QLatin1Char(';')), QString::fromUtf8(c.calls));
        // The return value and the End line go together: a script that stops early by its own wish
        // returns 0 and logs End, and a failed one returns 1 without it.
        EXPECT_EQ(rc, c.endLogged ? 0 : 1);
        EXPECT_EQ(log.Contains(QStringLiteral("MySQL1->ExecuteSQL:End")), c.endLogged);
        // Only the Timer2 case selects this column, and it has to stop before reaching it; for the
        // others the check holds trivially.
        EXPECT_FALSE(host.tokens().join(';').contains(QLatin1String("tok_late")));
    }
}

TEST_F(SqlRunner, ErrorLineNamesTheStatement)
{
    LogLines log;
    // A token that does not exist expands to nothing, so the statement reaches the server with ''
    // and fails there on the unknown table. The log line therefore ends in the expanded text,
    // unlike the line for a refused value.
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
    // A connection that was never opened is not an error: the runner returns 0 and writes no log
    // line, not even Start.
    EXPECT_EQ(ExecuteSQL(QStringLiteral("INSERT INTO bridge_t (v) VALUES ('x')")), 0);
    EXPECT_TRUE(log.lines.isEmpty());
    // The host must not keep pointing at the local connection, which is destroyed when the test
    // body ends. The open one also has to be back in place for whatever uses the host next.
    host.host().SQLConnection = &connection;
    EXPECT_TRUE(Values().isEmpty());
}

TEST_F(SqlRunner, SqlFileOfANativeCommand)
{
    testsupport::TempDir dir;
    const QString exeDir = QString::fromStdString(dir.path()) + QLatin1Char('/');
    // The folder paths are globals that other tests in the process share. The copies are taken
    // when the object is built and its destructor puts them back, also when an ASSERT leaves the
    // test early.
    struct RestoreFolders {
        QString exe = g_ExeDir;
        QString include = g_IncludeDir;
        ~RestoreFolders()
        {
            g_ExeDir = exe;
            g_IncludeDir = include;
        }
    } restore;
    // The folder paths end in a slash because file names are simply appended to them, as in
    // g_IncludeDir followed by "fill.sql".
    g_ExeDir = exeDir;
    g_IncludeDir = exeDir + QStringLiteral("include/");
    ASSERT_TRUE(QDir().mkpath(g_IncludeDir));
    // UTF-16 with its byte-order mark, as a script saved by a Windows editor would be.
    QFile file(g_IncludeDir + QStringLiteral("fill.sql"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The line breaks around the separator become part of the two statements, and the server has
    // to accept them as blank space. The tag shows that tokens are expanded in a file's script
    // too.
    const QString script = QStringLiteral("INSERT INTO bridge_t (v) VALUES ('日本')\r\n") + kSep +
        QStringLiteral("\r\nINSERT INTO bridge_t (v) VALUES ('<#tok_v>')\r\n");
    file.write(QByteArray("\xFF\xFE", 2));
    // utf16() gives the code units in the machine's byte order, so the bytes agree with the
    // little-endian mark FF FE on a little-endian machine. The length is in bytes, two for each
    // unit.
    file.write(QByteArray(reinterpret_cast<const char *>(script.utf16()), script.size() * 2));
    // Closing writes out what the file object still buffers, so it has to come before the command
    // reads the file.
    file.close();
    host.tokens() << QStringLiteral("tok_v=x");
    LogLines log;
    // The command gives only the bare file name, so the script is found through the include folder
    // set above.
    ExecuteNative(QStringLiteral("execSQLFile=fill.sql"));
    EXPECT_EQ(Values(), (QStringList{QStringLiteral("日本"), QStringLiteral("x")}))
        << log.lines.join('\n').toStdString();
}
