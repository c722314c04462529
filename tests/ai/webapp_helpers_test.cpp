// The web-app generator's helpers without a window: image types and encoding, reply fields, table
// names and the key filter, template files in their encodings, and the SQLite layer with the
// table-exists check.
#include "ai/webapp_files.h"
#include "platform/sqlite_connection.h"
#include "tests/ai/ai_test_util.h"
#include "tests/support/subprocess.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// The text after the last dot of the last path component decides, whatever its case: "a.b.png" is
// a PNG, while "/x.png/file" has no extension because its dot belongs to a folder.
TEST(WebAppHelpers, MimeTypeByExtension)
{
    struct Case {
        const char *name;
        const char *path;
        const char *want;
    };
    // An extension outside the known set, bmp included, gives application/octet-stream rather than
    // an empty string, so the caller gets a usable type for these inputs too.
    const Case kCases[] = {
        {"upper_case_jpg", "/x/photo.JPG", "image/jpeg"},
        {"jpeg", "shot.jpeg", "image/jpeg"},
        {"png", "a.b.png", "image/png"},
        {"webp", "s.WebP", "image/webp"},
        {"gif", "s.gif", "image/gif"},
        {"bmp_unknown", "scan.bmp", "application/octet-stream"},
        {"no_extension", "/x/png", "application/octet-stream"},
        {"dot_in_folder_only", "/x.png/file", "application/octet-stream"},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GuessImageMimeType(QString::fromUtf8(c.path)).toStdString(), c.want);
    }
}

TEST(WebAppHelpers, Base64StandardAlphabetWithPadding)
{
    EXPECT_TRUE(EncodeBase64(QByteArray()).isEmpty());
    // The three bytes are chosen to reach the two symbols that differ in the URL variant. FB FF 01
    // splits into the 6-bit groups 62, 63, 60 and 1, which are '+', '/', '8' and 'B'; the URL
    // alphabet would give "-_8B".
    EXPECT_EQ(EncodeBase64(QByteArray("\xfb\xff\x01", 3)).toStdString(), "+/8B");
    // Two bytes fill only 16 of 24 bits: the groups are 24, 22 and 8, so "YWI", and one '='
    // completes the block of four.
    EXPECT_EQ(EncodeBase64(QByteArray("ab")).toStdString(), "YWI=");
    // Long input stays on one line.
    EXPECT_FALSE(EncodeBase64(QByteArray(300, 'x')).contains(u'\n'));
}

// A missing key, text that is not JSON and a top-level array all compare equal to the empty
// string, so this result alone does not tell a caller which of them happened.
TEST(WebAppHelpers, JsonStringField)
{
    struct Case {
        const char *name;
        const char *json;
        const char *key;
        const char *want;
    };
    // A number has to come back with the characters it was written with: 1.50 read into a double
    // and printed again would lose its last zero. A reply wrapped in a Markdown fence counts as
    // not JSON, since the fence is not stripped here.
    const Case kCases[] = {
        {"string", R"({"html":"<p>\"x\"</p>\n"})", "html", "<p>\"x\"</p>\n"},
        {"number_as_written", R"({"n":1.50})", "n", "1.50"},
        {"first_of_duplicates", R"({"sql":"a","sql":"b"})", "sql", "a"},
        {"missing_key", R"({"html":"x"})", "sql", ""},
        {"key_case_matters", R"({"HTML":"x"})", "html", ""},
        {"not_json", "```json\n{\"html\":\"x\"}\n```", "html", ""},
        {"array_not_object", R"([{"html":"x"}])", "html", ""},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GetJsonStringField(QString::fromUtf8(c.json), QString::fromUtf8(c.key)).toStdString(), c.want);
    }
}

TEST(WebAppHelpers, TableNameAndKeyFilter)
{
    struct Case {
        const char *name;
        QString input;
        bool valid;
    };
    // Each refused name breaks the rule in one way. The full-width letters show that a general "is
    // it a letter" test would be too wide, as Unicode counts them as letters as well.
    const Case kCases[] = {
        {"letters", QStringLiteral("project"), true},        {"empty", QString(), false},
        {"underscore", QStringLiteral("sales_data"), false}, {"capital", QStringLiteral("Item"), false},
        {"digit", QStringLiteral("item1"), false},           {"quote", QStringLiteral("x';drop"), false},
        {"full_width", QStringLiteral("ｉｔｅｍ"), false},   {"blank_inside", QStringLiteral("a b"), false},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsValidTableName(c.input), c.valid);
    }
    // The filter answers with the key itself to let it through and with a null QChar to swallow
    // it. Backspace, code 8, has to pass although it is no letter, or typed text could not be
    // corrected.
    EXPECT_EQ(FilterTableNameKey(u'q'), QChar(u'q'));
    EXPECT_EQ(FilterTableNameKey(QChar(8)), QChar(8));
    for (const char16_t key : {u'Q', u'1', u'_', u' ', u'\x03', u'\x16', u'あ'}) {
        // Some of these keys are control characters, so the trace shows the code as a number.
        SCOPED_TRACE(static_cast<int>(key));
        EXPECT_TRUE(FilterTableNameKey(QChar(key)).isNull());
    }
}

// Load followed by Save, with no edit between them, keeps the encoding and the byte order mark but
// not the line ends: each line is written with CR LF, the last one too, even if it had no line end
// before.
TEST(WebAppHelpers, TemplateFileKeepsItsEncoding)
{
    QTemporaryDir dir;
    struct Case {
        const char *name;
        QByteArray bytes;
        QByteArray want;
    };
    // The UTF-16 inputs need explicit lengths because they contain zero bytes, at which the plain
    // constructor would stop. In the little-endian case the 6 bytes FF FE 78 00 0A 00 become 8,
    // with 0D 00 put before the 0A 00. In the big-endian case the line has no end, so 00 0D 00 0A
    // is added. An empty file has no line to end and stays empty.
    const Case kCases[] = {
        {"utf8_no_bom_lf", QByteArray("a\xE3\x81\x82\nb"), QByteArray("a\xE3\x81\x82\r\nb\r\n")},
        {"utf8_bom", QByteArray("\xEF\xBB\xBFx\r\n"), QByteArray("\xEF\xBB\xBFx\r\n")},
        {"utf16le_bom", QByteArray("\xFF\xFEx\0\n\0", 6), QByteArray("\xFF\xFEx\0\r\0\n\0", 8)},
        {"utf16be_bom", QByteArray("\xFE\xFF\0y", 4), QByteArray("\xFE\xFF\0y\0\r\0\n", 8)},
        {"empty", QByteArray(), QByteArray()},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath(QString::fromUtf8(c.name));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(c.bytes);
        // Closing flushes the buffered bytes, so that Load, which opens the path on its own, sees
        // the whole file.
        f.close();
        TextLinesFile file;
        QString error;
        ASSERT_TRUE(file.Load(path, &error));
        ASSERT_TRUE(file.Save(path, &error));
        // Compared as hex, because a failure message with raw zero bytes and byte order marks
        // would be hard to read.
        EXPECT_EQ(aitest::ReadAll(path).toHex().toStdString(), c.want.toHex().toStdString());
    }
}

TEST(WebAppDb, TableExistsBindsTheName)
{
    SqliteConnection db;
    // Starts as true so that the first EXPECT_FALSE proves TableExists wrote its answer here. The
    // return value tells only whether the query ran.
    bool exists = true;
    QString error;
    ASSERT_TRUE(TableExists(db, QStringLiteral("wdb_item"), exists, &error)) << error.toStdString();
    EXPECT_FALSE(exists);
    ASSERT_TRUE(db.Exec(QStringLiteral("CREATE TABLE wdb_item (id INTEGER PRIMARY KEY, name TEXT)"), &error));
    ASSERT_TRUE(TableExists(db, QStringLiteral("wdb_item"), exists, &error));
    EXPECT_TRUE(exists);
    // A name that would match everything if it were spliced into the text matches nothing.
    ASSERT_TRUE(TableExists(db, QStringLiteral("x' OR '1'='1"), exists, &error));
    // The variable was true after the check before, so this false comes from the lookup with the
    // quoted name.
    EXPECT_FALSE(exists);
    // Views and indexes are not tables.
    ASSERT_TRUE(db.Exec(QStringLiteral("CREATE VIEW wdb_view AS SELECT 1"), &error));
    ASSERT_TRUE(TableExists(db, QStringLiteral("wdb_view"), exists, &error));
    EXPECT_FALSE(exists);
}

// Exec takes one statement per call. What may follow it is a semicolon, white space and a comment;
// a second statement makes the whole call fail, and the first must then leave no table behind.
TEST(WebAppDb, OneStatementAtATime)
{
    struct Case {
        const char *name;
        const char *sql;
        bool ok;
        bool created;
    };
    // Empty text is a failure with a message, not a statement that does nothing successfully.
    const Case kCases[] = {
        {"single", "CREATE TABLE wdb_a (x TEXT)", true, true},
        {"trailing_semicolon_and_comment", "CREATE TABLE wdb_a (x TEXT);\n-- done\n", true, true},
        {"second_statement", "CREATE TABLE wdb_a (x TEXT); DROP TABLE wdb_keep", false, false},
        {"syntax_error", "CREATE TABLEE wdb_a (x)", false, false},
        {"empty", "", false, false},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        SqliteConnection db;
        QString error;
        // The table that the DROP in the second_statement case aims at. The connection is new for
        // each case, so neither this table nor wdb_a collides with one from an earlier case.
        ASSERT_TRUE(db.Exec(QStringLiteral("CREATE TABLE wdb_keep (x)"), &error));
        EXPECT_EQ(db.Exec(QString::fromUtf8(c.sql), &error), c.ok) << error.toStdString();
        if (!c.ok) {
            EXPECT_FALSE(error.isEmpty());
        }
        bool exists = false;
        ASSERT_TRUE(TableExists(db, QStringLiteral("wdb_a"), exists, &error));
        EXPECT_EQ(exists, c.created);
        ASSERT_TRUE(TableExists(db, QStringLiteral("wdb_keep"), exists, &error));
        EXPECT_TRUE(exists);
    }
}

// SQL written by a model may build the generator's tables and nothing else: nothing reaches a file, and
// nothing survives to change a later run.
TEST(WebAppDb, ConfinedDatabaseKeepsToItsOwnTables)
{
    testsupport::TempDir dir{"quorvel-confined"};
    // Nothing creates this file beforehand. ATTACH and VACUUM INTO would, and the folder would
    // then no longer be empty.
    const QString file = QString::fromStdString(dir / "escape.db");
    struct Case {
        const char *name;
        QString sql;
    };
    // The prefix alone does not make a statement acceptable: the temporary table, the view, the
    // trigger and the dropped table all carry wdb_ and are still refused. Schema x in the CREATE
    // TABLE case was never attached, as the ATTACH before it is refused.
    const Case kCases[] = {
        {"attach", QStringLiteral("ATTACH DATABASE '%1' AS x").arg(file)},
        {"vacuum_into", QStringLiteral("VACUUM INTO '%1'").arg(file)},
        {"pragma_writable_schema", QStringLiteral("PRAGMA writable_schema = ON")},
        {"pragma_read", QStringLiteral("PRAGMA table_info(wdb_keep)")},
        {"load_extension", QStringLiteral("SELECT load_extension('%1')").arg(file)},
        {"table_in_attached_schema", QStringLiteral("CREATE TABLE x.t (a)")},
        {"temp_table", QStringLiteral("CREATE TEMP TABLE wdb_t (a)")},
        {"table_not_the_generators", QStringLiteral("CREATE TABLE other (a)")},
        {"view", QStringLiteral("CREATE VIEW wdb_v AS SELECT 1")},
        {"trigger", QStringLiteral("CREATE TRIGGER wdb_tr AFTER INSERT ON wdb_keep BEGIN SELECT 1; END")},
        {"drop", QStringLiteral("DROP TABLE wdb_keep")},
        {"schema_write", QStringLiteral("INSERT INTO sqlite_master VALUES ('table','t','t',0,'CREATE TABLE t(a)')")},
    };
    // All cases share this connection, so a refused statement that had changed something would
    // show in the checks after the loop.
    SqliteConnection db;
    QString error;
    // Confinement is set while the database is still empty. The argument is the prefix that new
    // tables must carry: wdb_keep is accepted on the next line, and "other" is refused in the
    // loop.
    ASSERT_TRUE(db.Confine(QStringLiteral("wdb_"), &error)) << error.toStdString();
    ASSERT_TRUE(db.Exec(QStringLiteral("CREATE TABLE wdb_keep (x)"), &error)) << error.toStdString();
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        // Cleared so that a message left by the case before cannot satisfy the check below.
        error.clear();
        EXPECT_FALSE(db.Exec(c.sql, &error));
        EXPECT_FALSE(error.isEmpty());
        EXPECT_TRUE(QDir(QString::fromStdString(dir.path())).isEmpty());
    }
    // What the generator itself does still works.
    bool exists = false;
    ASSERT_TRUE(TableExists(db, QStringLiteral("wdb_keep"), exists, &error)) << error.toStdString();
    EXPECT_TRUE(exists);
    // This statement makes SQLite touch objects without the prefix: AUTOINCREMENT keeps its
    // counters in sqlite_sequence, and UNIQUE builds an automatic index. Confinement has to let
    // both through while it refuses direct writes to the schema.
    ASSERT_TRUE(db.Exec(QStringLiteral("CREATE TABLE wdb_item (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                                       "code TEXT UNIQUE NOT NULL, at TEXT DEFAULT CURRENT_TIMESTAMP)"),
                        &error))
        << error.toStdString();
    ASSERT_TRUE(TableExists(db, QStringLiteral("wdb_item"), exists, &error));
    EXPECT_TRUE(exists);
    ASSERT_TRUE(TableExists(db, QStringLiteral("other"), exists, &error));
    EXPECT_FALSE(exists);
}

// The model's SQL runs on the UI thread: a statement that would take without bound is stopped at the
// bound it passes, says which, and leaves the database as it was and usable.
TEST(WebAppDb, ConfinedStatementsStopAtTheirBounds)
{
    struct Case {
        const char *name;
        // Each statement would create wdb_big, so a stopped one can be recognized by that table
        // being absent.
        const char *sql;
        // A part of the expected message, not all of it. For LIKE the pattern's size comes first,
        // since SQLite evaluates X LIKE Y as like(Y, X): '%', 10000 letters and 'b' make 10002
        // bytes.
        const char *error;
    };
    // The cases reach different bounds. Two fields of 700000 characters are each acceptable, but
    // the 1400000 bytes they make together are too big for one value. The endless recursion counts
    // up from 1 and never finds x < 0, so it yields no row, and time is what stops it. The pairs
    // of long arguments are each small enough to exist as values and are refused for their sizes
    // taken together.
    const Case kCases[] = {
        {"printf_of_900_mb", "CREATE TABLE wdb_big AS SELECT printf('%.*c', 900000000, 'x') AS v",
         "printf: a width or precision of 900000000 is more than a value may hold"},
        {"format_width_in_the_text", "CREATE TABLE wdb_big AS SELECT format('%2000000d', 1) AS v",
         "a width or precision of 2000000"},
        {"printf_results_adding_up", "CREATE TABLE wdb_big AS SELECT printf('%.*c%.*c', 700000, 'a', 700000, 'b') AS v",
         "string or blob too big"},
        {"zeroblob_of_1_gb", "CREATE TABLE wdb_big AS SELECT zeroblob(1000000000) AS v", "string or blob too big"},
        {"recursive_query_without_end",
         "CREATE TABLE wdb_big AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
         "SELECT x FROM c WHERE x < 0",
         "ran longer than 5 seconds"},
        // One call of each of these compares every position of one argument with the other; the time
        // limit is not asked inside a call, and such calls took from seconds to minutes each.
        {"instr_of_two_long_texts",
         "CREATE TABLE wdb_big AS SELECT instr(printf('%.*c', 1000000, 'a'), printf('%.*c', 500000, 'a') || 'b') AS v",
         "instr: arguments of 1000000 and 500001 bytes are too long to compare in one call"},
        {"replace_of_two_long_texts",
         "CREATE TABLE wdb_big AS SELECT replace(printf('%.*c', 1000000, 'a'), printf('%.*c', 500000, 'a') || 'b', "
         "'x') AS v",
         "replace: arguments of 1000000 and 500001 bytes"},
        {"trim_by_many_characters",
         "CREATE TABLE wdb_big AS SELECT rtrim(printf('%.*c', 200000, 'a'), printf('%.*c', 50000, 'b') || 'a') AS v",
         "rtrim: arguments of 200000 and 50001 bytes"},
        {"like_with_a_long_pattern",
         "CREATE TABLE wdb_big AS SELECT printf('%.*c', 1000000, 'a') LIKE '%' || printf('%.*c', 10000, 'a') || 'b' "
         "AS v",
         "like: arguments of 10002 and 1000000 bytes"},
        {"like_with_an_escape",
         "CREATE TABLE wdb_big AS SELECT printf('%.*c', 1000000, 'a') LIKE '%' || printf('%.*c', 10000, 'a') || 'b' "
         "ESCAPE '!' AS v",
         "like: arguments of 10002 and 1000000 bytes"},
        {"glob_with_a_long_pattern",
         "CREATE TABLE wdb_big AS SELECT printf('%.*c', 1000000, 'a') GLOB '*' || printf('%.*c', 10000, 'a') || 'b' "
         "AS v",
         "glob: arguments of 10002 and 1000000 bytes"},
        {"json_patch_of_two_large_objects",
         "CREATE TABLE wdb_big AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 30000) "
         "SELECT json_patch((SELECT json_group_object('a' || x, 1) FROM c), (SELECT json_group_object('b' || x, 1) "
         "FROM c)) AS v",
         "json_patch: arguments of"},
    };
    QString error;
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        SqliteConnection db;
        ASSERT_TRUE(db.Confine(QStringLiteral("wdb_"), &error)) << error.toStdString();
        ASSERT_TRUE(db.Exec(QStringLiteral("CREATE TABLE wdb_keep (x)"), &error)) << error.toStdString();
        error.clear();
        EXPECT_FALSE(db.Exec(QString::fromUtf8(c.sql), &error));
        EXPECT_TRUE(error.contains(QString::fromUtf8(c.error))) << error.toStdString();
        bool exists = true;
        ASSERT_TRUE(TableExists(db, QStringLiteral("wdb_big"), exists, &error)) << error.toStdString();
        EXPECT_FALSE(exists);
        // A write after the stopped statement shows that no interrupted state or open transaction
        // lingers on the connection.
        ASSERT_TRUE(db.Exec(QStringLiteral("INSERT INTO wdb_keep VALUES (1)"), &error)) << error.toStdString();
    }
    // Within the bounds, printf is the built-in one.
    SqliteConnection db;
    ASSERT_TRUE(db.Confine(QStringLiteral("wdb_"), &error)) << error.toStdString();
    // A database grown past its size, a few megabytes per statement (so that no statement nears the time
    // bound in a slow build): the statement that crosses it fails whole, and what came before stays.
    ASSERT_TRUE(db.Exec(QStringLiteral("CREATE TABLE wdb_grow (pad)"), &error)) << error.toStdString();
    // Four blobs of a million bytes per statement, so 12 to 16 successful statements mean that
    // between 48 and 64 million bytes were stored before the database was full.
    const QString grow = QStringLiteral("INSERT INTO wdb_grow VALUES (zeroblob(1000000)), (zeroblob(1000000)), "
                                        "(zeroblob(1000000)), (zeroblob(1000000))");
    int grown = 0;
    error.clear();
    // The cap of 32 ends the loop even if no size limit takes effect; the upper bound checked
    // below then fails.
    while (grown < 32 && db.Exec(grow, &error))
        ++grown;
    EXPECT_TRUE(error.contains(QStringLiteral("database or disk is full"))) << error.toStdString();
    EXPECT_GE(grown, 12);
    EXPECT_LE(grown, 16);
    long long rows = 0;
    ASSERT_TRUE(db.QueryInt(QStringLiteral("SELECT count(pad) FROM wdb_grow"), {}, rows, &error))
        << error.toStdString();
    // Four rows for each statement that succeeded: after 15 of them there are 60. Any other number
    // would mean that the failing statement left some of its rows.
    EXPECT_EQ(rows, grown * 4);
    // The freed pages can be used again, which gives the next CREATE TABLE room in a database that
    // was full.
    ASSERT_TRUE(db.Exec(QStringLiteral("DELETE FROM wdb_grow"), &error)) << error.toStdString();
    ASSERT_TRUE(db.Exec(QStringLiteral("CREATE TABLE wdb_fmt AS SELECT printf('%05d|%-3s|%.2f|%.*c|%%|%q', 42, 'ab', "
                                       "3.14159, 3, 'z', 'it''s') AS v, format('%s', NULL) AS n"),
                        &error))
        << error.toStdString();
    long long same = 0;
    // %q doubles the quote in it's, giving it''s, and the literal here doubles each of those two
    // once more. NULL formatted with %s gives empty text, not NULL.
    ASSERT_TRUE(db.QueryInt(QStringLiteral("SELECT v = '00042|ab |3.14|zzz|%|it''''s' AND n = '' FROM wdb_fmt"), {},
                            same, &error))
        << error.toStdString();
    EXPECT_EQ(same, 1);
    // So is every guarded function: the same results, NULL and blobs included.
    struct Within {
        const char *name;
        // An SQL condition that gives 1 when all its parts are true.
        const char *holds;
    };
    // The size rule looks at both arguments: a text of 1000006 bytes is fine with the 8-byte
    // pattern '%needle%', though a million bytes were refused with a pattern of 10002. The last
    // case checks that the result of json_patch is still marked as JSON; otherwise json_array
    // would quote it as a string.
    const Within kWithin[] = {
        {"instr", "instr('hello', 'll') = 3 AND instr(x'0102', x'02') = 2 AND instr(NULL, 'a') IS NULL"},
        {"replace", "replace('abcabc', 'b', 'xy') = 'axycaxyc'"},
        {"trims", "trim('xyhixy', 'xy') = 'hi' AND ltrim('  a ') = 'a ' AND rtrim('a..', '.') = 'a'"},
        {"like_ignores_ascii_case", "'Hello' LIKE 'h%O' AND 'Hello' NOT LIKE 'h_o'"},
        {"like_with_escape", "'a_c' LIKE 'a!_c' ESCAPE '!' AND 'abc' NOT LIKE 'a!_c' ESCAPE '!'"},
        {"like_over_a_megabyte", "printf('%.*c', 1000000, 'a') || 'needle' LIKE '%needle%'"},
        {"glob", "'abc' GLOB 'a*' AND 'Abc' NOT GLOB 'a*' AND 'a1' GLOB 'a[0-9]'"},
        {"json_patch", R"(json_patch('{"a":1,"b":{"c":2}}', '{"b":{"c":null,"d":3}}') = '{"a":1,"b":{"d":3}}')"},
        {"json_patch_result_is_json", R"(json_array(json_patch('{"a":1}', '{"b":2}')) = '[{"a":1,"b":2}]')"},
    };
    for (const Within &w : kWithin) {
        SCOPED_TRACE(w.name);
        long long holds = 0;
        ASSERT_TRUE(db.QueryInt(QStringLiteral("SELECT ") + QString::fromUtf8(w.holds), {}, holds, &error))
            << error.toStdString();
        EXPECT_EQ(holds, 1);
    }
}

// A default-constructed connection needs no path and no open call, and a table made through one is
// not visible through another, so tests and cases cannot disturb each other by using the same
// names.
TEST(WebAppDb, EachConnectionIsItsOwnMemoryDatabase)
{
    SqliteConnection first;
    SqliteConnection second;
    QString error;
    ASSERT_TRUE(first.Exec(QStringLiteral("CREATE TABLE wdb_x (a)"), &error));
    bool exists = true;
    ASSERT_TRUE(TableExists(second, QStringLiteral("wdb_x"), exists, &error));
    EXPECT_FALSE(exists);
}

} // namespace
