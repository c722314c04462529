/*
 * Checks a native command string from its parts to its effects. The first two tests call the
 * splitting, lookup and gate helpers by themselves; the later ones hand a whole command to
 * ExecuteNative and read what happened from a TestBridgeHost and the captured log. Host and log
 * are created before the call because they collect its results. Where a command could press
 * desktop keys, DISPLAY is taken out of the environment first.
 */
#include "scripting/native_command.h"

#include "tests/scripting/bridge_test_support.h"
#include "tests/support/scoped_env.h"

#include <gtest/gtest.h>

TEST(NativeCommand, ItemsAndValues)
{
    struct Case {
        const char *name;
        const char *command;
        const char *key;
        const char *value;
    };
    const Case cases[] = {
        {"value_keeps_equals", "execScript=a=b", "execScript", "a=b"},
        {"case_ignored", "LOADFROMFILE1=x&cmd=y", "LoadFromFile1", "x"},
        {"first_item_wins", "tok_a=1&tok_a=2", "tok_a", "1"},
        {"empty_value", "SaveLog1=&execScript=a", "SaveLog1", ""},
        {"missing", "a=1", "b", ""},
        {"line_break_separates", "a=1\r\nb=2", "b", "2"},
        {"item_without_equals", "b&b=3", "b", "3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QStringList items = NativeCommandItems(QString::fromUtf8(c.command));
        // The value is what follows the first equals sign, so execScript=a=b gives a=b, and an
        // item without one is passed over: b&b=3 gives 3. QString compares null and empty as
        // equal, so a missing key and an empty value look the same here.
        EXPECT_EQ(NativeItemValue(items, QString::fromUtf8(c.key)), QString::fromUtf8(c.value));
    }
    // Empty items are kept, so two separators in a row yield three items, not two.
    EXPECT_EQ(NativeCommandItems(QStringLiteral("a=1&&b=2")), (QStringList{"a=1", "", "b=2"}));
}

TEST(NativeCommand, Gate)
{
    struct Case {
        const char *name;
        const char *command;
        bool open;
    };
    // The gate searches the raw text, not the split items: xSaveLog1= opens it although no item
    // has that key. It minds case while the item lookup does not, so LOADFROMFILE1=x stays outside
    // until something else in the command opens the gate.
    const Case cases[] = {
        {"token_value", "tok_value", true},
        {"cmd", "cmd=other", true},
        {"gate_is_case_sensitive", "LOADFROMFILE1=x", false},
        {"plain_text", "hello", false},
        {"key_without_equals", "execScript", false},
        {"anywhere", "xSaveLog1=", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(NativeCommandGateOpen(QString::fromUtf8(c.command)), c.open);
    }
}

TEST(NativeCommand, Dispatch)
{
    struct Case {
        const char *name;
        const char *command;
        const char *calls;   // what reached the main window
        const char *tokens;  // the token lines after the call, joined by ";"
        const char *memo;    // Memo1's text; "*" means the time stamp and the command
        const char *logLine; // one line the log must hold; "" none
    };
    // With several keys present, the order of the handler's own keys decides, not their place in
    // the command: execScript005=1&execScript009=1 logs 009. A key with an empty value is passed
    // over, and execScript=a ends the search before SetToken, which leaves the tokens empty.
    const Case cases[] = {
        {"exec_script", "execScript=hello", "", "", "Memo1", "IncludeJS hello"},
        {"exec_script_value_with_equals", "execScript=a=b", "", "", "Memo1", "IncludeJS a=b"},
        {"gate_closed", "LOADFROMFILE1=x", "", "", "Memo1", ""},
        {"gate_opened_elsewhere", "LOADFROMFILE1=x&cmd=y", "", "", "Memo1", "ExecuteNative - LoadFromFile1=x"},
        {"empty_value_skips_row", "SaveLog1=&execScript=a", "", "", "Memo1", "IncludeJS a"},
        {"script_before_tokens", "execScript=a&SetToken=1&tok_x=1", "", "", "Memo1", "IncludeJS a"},
        {"set_tokens", "SetToken=1&tok_a=5&tok_b=", "", "tok_a=5;tok_b=", "Memo1",
         "ExecuteNative - SetToken=SetToken=1\r\ntok_a=5\r\ntok_b=\r\n"},
        {"set_token_not_one", "SetToken=2&tok_a=5", "", "", "*", ""},
        {"unmatched_token_value", "tok_value", "", "", "*", ""},
        {"unmatched_cmd", "cmd=other", "", "", "*", ""},
        {"save_log", "SaveLog1=hello", "", "", "Memo1", "ExecuteNative - SaveLog1=hello"},
        {"clipboard_br", "Clipboard1SetText=a[br]b", "", "", "Memo1", "ExecuteNative - Clipboard1SetText=a\r\nb"},
        {"foreground", "execScript010=1", "ForceForegroundMainWindow", "", "Memo1", "ExecuteNative - execScript010=1"},
        {"fields_not_integers", "execScript008=1|x", "", "", "err\r\n\r\n", "ExecuteNative - execScript008=1|x"},
        {"fields_integers", "execScript008=1|2", "", "", "Memo1", ""},
        {"key_order_not_item_order", "execScript005=1&execScript009=1", "", "", "Memo1",
         "ExecuteNative - execScript009=1"},
        {"mouse_needs_two_fields", "CDP_MouseClick=100", "", "", "err\r\n\r\n", "ExecuteNative - CDP_MouseClick=100"},
        {"key_event_needs_five_fields", "CDP_KeyEvent=keyDown|Enter|Enter|13", "", "", "err\r\n\r\n", ""},
        {"browser2close", "Browser2Close=1", "", "", "Memo1", "ExecuteNative - Browser2Close="},
        {"timer_script_file", "ExecTimerScriptFile1=a|b", "", "", "Memo1",
         "ExecuteNative - ExecTimerScriptFile1=a|b a|b|"},
    };
    // Desktop key presses must not reach whatever display the tests run beside.
    testsupport::ScopedEnv noDisplay("DISPLAY", std::nullopt);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new host and log for each case keep one command's memo, tokens and log lines out of
        // the next comparison.
        TestBridgeHost host;
        LogLines log;
        ExecuteNative(QString::fromUtf8(c.command));
        EXPECT_EQ(host.calls.join(QLatin1Char(';')), QString::fromUtf8(c.calls));
        EXPECT_EQ(host.tokens().join(QLatin1Char(';')), QString::fromUtf8(c.tokens));
        // An open gate with no matching key appends the command to the memo under a time stamp,
        // which differs on each run, so just the end is compared.
        if (QString::fromUtf8(c.memo) == QLatin1String("*")) {
            EXPECT_TRUE(host.memo1.endsWith(QStringLiteral("\r\n") + QString::fromUtf8(c.command)))
                << host.memo1.toStdString();
        } else {
            EXPECT_EQ(host.memo1, QString::fromUtf8(c.memo));
        }
        // Stops the test here if lines are missing, as the two index reads below would run past
        // the list.
        ASSERT_GE(log.lines.size(), 2);
        EXPECT_EQ(log.lines[0], QStringLiteral("ExecuteNative - START"));
        EXPECT_EQ(log.lines[1], QString::fromUtf8(c.command));
        if (*c.logLine) {
            EXPECT_TRUE(log.lines.contains(QString::fromUtf8(c.logLine))) << log.lines.join('\n').toStdString();
        }
        // The logLine field can demand a line but not forbid one, so the closed gate is checked by
        // count: nothing is logged after the start line and the command.
        if (QString::fromUtf8(c.name) == QLatin1String("gate_closed")) {
            EXPECT_EQ(log.lines.size(), 2);
        }
    }
}

TEST(NativeCommand, ClipboardValues)
{
    TestBridgeHost host;
    ExecuteNative(QStringLiteral("Clipboard1SetText=a[br]b"));
    EXPECT_EQ(host.clipboard, QStringLiteral("a\r\nb"));
    // Square brackets mark a line break, angle brackets do not: this text arrives unchanged and
    // replaces the earlier clipboard value.
    ExecuteNative(QStringLiteral("Clipboard1SetText=a<br>b"));
    EXPECT_EQ(host.clipboard, QStringLiteral("a<br>b"));
}

TEST(NativeCommand, DesktopKeysWithoutADisplayAreOnlyLogged)
{
    TestBridgeHost host;
    LogLines log;
    testsupport::ScopedEnv noDisplay("DISPLAY", std::nullopt);
    ExecuteNative(QStringLiteral("execScript012=1"));
    EXPECT_TRUE(log.Contains(QStringLiteral("ExecuteNative: no display, key presses not sent")));
    // Leaving out the key presses does not count as an error, so no err text reaches the memo.
    EXPECT_EQ(host.memo1, QStringLiteral("Memo1"));
}

TEST(NativeCommand, SqlFileNamesStayInTheProgramFolders)
{
    TestBridgeHost host;
    LogLines log;
    ExecuteNative(QStringLiteral("execSQLFile=../../etc/passwd"));
    EXPECT_TRUE(log.Contains(QStringLiteral("ExecuteNative - execSQLFile refused: ../../etc/passwd")));
}
