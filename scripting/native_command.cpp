/*
 * Turns one command string into one action. ExecuteNative logs the string, drops it unless it
 * contains a gate text, splits it into name=value items and passes them to Dispatch, which tries
 * its keys in a fixed order and runs the first that matches. Helpers report bad fields, unreadable
 * files and a missing clipboard by throwing; ExecuteNative catches that and shows an error text in
 * Memo1, so nothing derived from std::exception reaches the caller.
 */
#include "scripting/native_command.h"

#include "cdp/cdp_input.h"
#include "cdp/cdp_session.h"
#include "cdp/devtools_names.h"
#include "platform/app_folders.h"
#include "platform/program_log.h"
#include "platform/text_helpers.h"
#include "platform/ui_thread.h"
#include "scripting/bridge_host.h"
#include "scripting/native_keys.h"
#include "scripting/sql_runner.h"

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QStringDecoder>

#include <X11/keysym.h>

#include <stdexcept>

namespace {

// Matched as case-sensitive substrings anywhere in the command, although item names are later
// compared without case. A key added to Dispatch needs its text here as well, or its commands are
// dropped before they are parsed.
const char *const kGateTexts[] = {"tok_value",
                                  "cmd=",
                                  "SetToken=",
                                  "execSQLFile=",
                                  "ExecTimerScriptFile1=",
                                  "LoadFromFile1=",
                                  "CDP_InsertText=",
                                  "CDP_MouseClick=",
                                  "CDP_KeyEvent=",
                                  "execScript005=",
                                  "execScript007=",
                                  "execScript008=",
                                  "execScript009=",
                                  "execScript010=",
                                  "execScript011=",
                                  "execScript012=",
                                  "execScript006=",
                                  "Browser2Close=",
                                  "Clipboard1SetText=",
                                  "SaveLog1=",
                                  "execScript="};

void Log(const QString &line) { AppendLog(line); }

QString Field(const QString &value, int index)
{
    return QString::fromUtf8(SplitPart(value, QStringLiteral("|"), index));
}

// Spaces around the number are accepted, so field 1 of "10| 20" gives 20. An empty or non-numeric
// field throws, which ends the whole command.
int IntField(const QString &value, int index)
{
    bool ok = false;
    const int n = Field(value, index).trimmed().toInt(&ok);
    if (!ok)
        throw std::runtime_error("'" + Field(value, index).toStdString() + "' is not a valid integer value");
    return n;
}

// A real line break would end the item in NativeCommandItems, so values carry a sign instead:
// "a<br>b" becomes two lines.
QString WithLineBreaks(QString value, const char *sign)
{
    return value.replace(QLatin1String(sign), QStringLiteral("\r\n"));
}

// A text file read by its byte-order mark, UTF-8 without one; every line ended by CR LF.
QString ReadTextByBom(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot open " + path.toStdString());
    const QByteArray bytes = file.readAll();
    QString text;
    if (bytes.startsWith("\xFF\xFE"))
        text = QStringDecoder(QStringDecoder::Utf16LE)(bytes.mid(2));
    else if (bytes.startsWith("\xFE\xFF"))
        text = QStringDecoder(QStringDecoder::Utf16BE)(bytes.mid(2));
    else
        text = QString::fromUtf8(bytes.startsWith("\xEF\xBB\xBF") ? bytes.mid(3) : bytes);
    QString out;
    // CR LF stands first in the pattern so that it counts as one break, not two. A text that ends
    // with a break yields an empty last piece, dropped below so that no blank line is added; an
    // empty file gives an empty result.
    QStringList lines = text.split(QRegularExpression(QStringLiteral("\r\n|\r|\n")));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    for (const QString &line : lines)
        out += line + QStringLiteral("\r\n");
    return out;
}

// The execScript family: keys pressed on the desktop, the message queue serviced, or fields checked.
bool RunExecScriptMember(const QString &key, const QString &value)
{
    if (key == QLatin1String("execScript007") || key == QLatin1String("execScript006")) {
        // Runs the events already waiting, so other handlers may run before this command returns.
        QCoreApplication::processEvents();
    } else if (key == QLatin1String("execScript008") || key == QLatin1String("execScript005")) {
        // The numbers are not used: the two calls only make the command fail when either field is
        // not an integer.
        IntField(value, 0);
        IntField(value, 1);
    } else if (key == QLatin1String("execScript009")) {
        // Shift is held around U and released last. Each press needs its release in the list, or
        // the key stays down for the whole desktop.
        SendNativeKeys({{XK_Shift_L, true, 0}, {XK_U, true, 20}, {XK_U, false, 0}, {XK_Shift_L, false, 0}});
    } else if (key == QLatin1String("execScript011")) {
        SendNativeKeys({{XK_KP_Decimal, true, 100}, {XK_KP_Decimal, false, 0}});
    } else if (key == QLatin1String("execScript012")) {
        SendNativeKeys({{XK_BackSpace, true, 100}, {XK_BackSpace, false, 0}});
    } else if (key == QLatin1String("execScript010")) {
        if (BridgeHost().ForceForegroundMainWindow)
            BridgeHost().ForceForegroundMainWindow();
    } else {
        return false;
    }
    return true;
}

void RunSQLFile(const QString &name)
{
    QString path;
    // The include folder comes first, so its file wins over one of the same name beside the
    // program.
    for (const QString &folder : {g_IncludeDir, g_ExeDir}) {
        const QString candidate = FileInFolder(folder, name);
        if (!candidate.isEmpty() && QFile::exists(candidate)) {
            path = candidate;
            break;
        }
    }
    // A name that leads out of the program's folders selects no file: the script stays empty.
    if (FileInFolder(g_ExeDir, name).isEmpty())
        Log(QStringLiteral("ExecuteNative - execSQLFile refused: ") + name);
    // Runs even when no file was found, with an empty script; a file that exists but cannot be
    // opened throws instead.
    ExecuteSQL(path.isEmpty() ? QString() : ReadTextByBom(path));
}

// The order of the checks decides, not the order in the string: "CDP_InsertText=b&SaveLog1=a" only
// logs a. An empty value counts as an absent key, so the search goes on to the next one.
void Dispatch(const QString &command, const QStringList &items)
{
    const auto value = [&items](const char *key) { return NativeItemValue(items, QLatin1String(key)); };

    if (const QString v = value("LoadFromFile1"); !v.isEmpty()) {
        Log(QStringLiteral("ExecuteNative - LoadFromFile1=") + v);
        const QString path = FileInFolder(g_FormatDir, v);
        if (!path.isEmpty() && QFile::exists(path))
            ReadTextByBom(path);
        return;
    }
    if (const QString v = value("SaveLog1"); !v.isEmpty()) {
        Log(QStringLiteral("ExecuteNative - SaveLog1=") + v);
        Log(v);
        return;
    }
    for (const char *key : {"execScript007", "execScript008", "execScript009", "execScript011", "execScript012",
                            "execScript010", "execScript006", "execScript005"}) {
        if (const QString raw = value(key); !raw.isEmpty()) {
            const QString v = WithLineBreaks(raw, "<br>");
            Log(QStringLiteral("ExecuteNative - ") + QLatin1String(key) + QLatin1Char('=') + v);
            RunExecScriptMember(QLatin1String(key), v);
            return;
        }
    }
    if (QString v = value("CDP_InsertText"); !v.isEmpty()) {
        v = WithLineBreaks(v, "<br>");
        Log(QStringLiteral("ExecuteNative - CDP_InsertText=") + v);
        // Done after the log line and before the expansion, so the line above shows the text as it
        // was sent, without token values.
        v.replace(QStringLiteral("***"), QStringLiteral("#"));
        CDP_InsertText(g_CDPConn, StrGSession1, HostExpandTokenTags(v));
        return;
    }
    if (QString v = value("CDP_MouseClick"); !v.isEmpty()) {
        v = WithLineBreaks(v, "<br>");
        Log(QStringLiteral("ExecuteNative - CDP_MouseClick=") + v);
        // Both coordinates are read before the click, so a bad second field means that no click is
        // sent.
        const int x = IntField(v, 0);
        const int y = IntField(v, 1);
        CDP_MouseClick(g_CDPConn, StrGSession1, x, y);
        return;
    }
    if (QString v = value("CDP_KeyEvent"); !v.isEmpty()) {
        v = WithLineBreaks(v, "<br>");
        Log(QStringLiteral("ExecuteNative - CDP_KeyEvent=") + v);
        const int virtualKey = IntField(v, 3);
        const int modifiers = IntField(v, 4);
        CDP_KeyEvent(g_CDPConn, StrGSession1, Field(v, 0), Field(v, 1), Field(v, 2), virtualKey, modifiers);
        return;
    }
    if (!value("Browser2Close").isEmpty()) {
        Log(QStringLiteral("ExecuteNative - Browser2Close="));
        return;
    }
    if (QString v = value("Clipboard1SetText"); !v.isEmpty()) {
        // The sign here is "[br]", so a "<br>" in the text reaches the clipboard unchanged.
        v = WithLineBreaks(v, "[br]");
        Log(QStringLiteral("ExecuteNative - Clipboard1SetText=") + v);
        if (!BridgeHost().SetClipboardText)
            throw std::runtime_error("clipboard not available");
        BridgeHost().SetClipboardText(v);
        return;
    }
    // Names are compared whole, so this does not catch execScript007 and its like, which are
    // handled above.
    if (const QString v = value("execScript"); !v.isEmpty()) {
        Log(QStringLiteral("ExecuteNative - execScript=") + v);
        HostIncludeJS(v);
        return;
    }
    if (const QString v = value("ExecTimerScriptFile1"); !v.isEmpty()) {
        Log(QStringLiteral("ExecuteNative - ExecTimerScriptFile1=") + v);
        Log(QStringLiteral("ExecuteNative - ExecTimerScriptFile1=") + v + QLatin1Char(' ') + Field(v, 0) +
            QLatin1Char('|') + Field(v, 1) + QLatin1Char('|') + Field(v, 2));
        return;
    }
    // Any value other than 1 falls through to the checks below.
    if (value("SetToken") == QLatin1String("1")) {
        QString listed;
        for (const QString &item : items)
            listed += item + QStringLiteral("\r\n");
        Log(QStringLiteral("ExecuteNative - SetToken=") + listed);
        for (const QString &item : items) {
            QCoreApplication::processEvents();
            const QString name = item.contains(QLatin1Char('=')) ? NativeItemName(item) : QString();
            // The value is looked up by name, so with "A=1&A=2" both passes set A to 1. The
            // SetToken item itself is passed on too.
            HostSetToken(name, NativeItemValue(items, name));
        }
        return;
    }
    if (const QString v = value("execSQLFile"); !v.isEmpty()) {
        Log(QStringLiteral("ExecuteNative - execSQLFile=") + v);
        RunSQLFile(v);
        return;
    }
    if (value("cmd") == QLatin1String("execSQL"))
        ExecuteSQL(QStringLiteral("StrSQL"));

    // Reached by strings that passed the gate but matched no branch, such as "cmd=other", and by
    // cmd=execSQL after its call. One stamp serves both outputs so that they agree.
    const QString stamp = LogTimeStamp();
    HostSetMemo1Text(stamp + QStringLiteral("\r\n") + command);
    Log(stamp + QLatin1Char(' ') + command);
}

} // namespace

QStringList NativeCommandItems(const QString &command)
{
    QString text = command;
    // There is no escape for "&", so a value cannot contain one. "a=1&&b=2" gives an empty middle
    // item, which NativeItemValue skips.
    text.replace(QLatin1Char('&'), QStringLiteral("\r\n"));
    QStringList items = text.split(QRegularExpression(QStringLiteral("\r\n|\r|\n")));
    // A final line break ends the last line; it starts no further one.
    if (!items.isEmpty() && items.last().isEmpty())
        items.removeLast();
    return items;
}

QString NativeItemName(const QString &item)
{
    // Only the first "=" separates: "A=x=y" has the name A and the value "x=y".
    const qsizetype eq = item.indexOf(QLatin1Char('='));
    return eq < 0 ? item : item.left(eq);
}

QString NativeItemValue(const QStringList &items, const QString &name)
{
    // The first match ends the search even when its value is empty: "A=&A=2" gives an empty value,
    // which callers cannot tell from a missing name.
    for (const QString &item : items) {
        const qsizetype eq = item.indexOf(QLatin1Char('='));
        if (eq < 0)
            continue;
        if (QString::compare(item.left(eq), name, Qt::CaseInsensitive) == 0)
            return item.mid(eq + 1);
    }
    return QString();
}

bool NativeCommandGateOpen(const QString &command)
{
    for (const char *text : kGateTexts) {
        if (command.contains(QLatin1String(text)))
            return true;
    }
    return false;
}

void ExecuteNative(const QString &command)
{
    AssertUiThread("ExecuteNative");
    Log(QStringLiteral("ExecuteNative - START"));
    // Logged before the gate, so ignored strings leave a trace too.
    Log(command);
    if (!NativeCommandGateOpen(command))
        return;
    try {
        Dispatch(command, NativeCommandItems(command));
    } catch (const std::exception &) {
        // The exception's own text is not kept; the line a branch logs before acting shows which
        // command failed.
        HostSetMemo1Text(QStringLiteral("err\r\n\r\n"));
    }
}
