/*
 * Turns the text of a command file into the list of steps the script runner walks. LoadCmdFile
 * drives it: the file is read and split into lines, the lines are parsed into items, and the
 * finished list goes to the host. Step text keeps its tags, which the runner fills in when the
 * step runs. A pause that cannot be read only produces a note and the load still succeeds, while
 * an exception from reading or parsing makes it fail.
 */
#include "scripting/command_file.h"

#include "platform/program_log.h"
#include "platform/regular_file.h"
#include "platform/text_helpers.h"
#include "platform/user_line.h"
#include "scripting/script_host.h"

#include <QFileInfo>

#include <limits>
#include <stdexcept>

namespace {

// One pair of matching enclosing quotes removed; nothing else.
QString Unquote(const QString &argument)
{
    // With fewer than two characters, a lone quote would count as both its own opening and closing
    // mark.
    if (argument.size() >= 2) {
        const QChar first = argument.front();
        if ((first == u'\'' || first == u'"') && argument.back() == first)
            return argument.mid(1, argument.size() - 2);
    }
    return argument;
}

} // namespace

void AddCmd(std::vector<TCommandItem> &commands, const TCommandItem &item, int wait)
{
    try {
        commands.push_back(item);
        // Automatic pauses are steps of their own, so step numbers run ahead of line numbers: with
        // a wait of 200, two script lines give four items.
        if (wait >= 1 && item.Kind != CmdSleep)
            commands.push_back(TCommandItem{CmdSleep, QString(), wait});
    } catch (...) {
        // The list keeps what was appended.
    }
}

int ReadSleepArgument(const QString &argument, bool *isNumber)
{
    // Cleared first, so every early return below reports "not a number" without doing so itself.
    if (isNumber)
        *isNumber = false;
    QString digits = argument;
    bool negative = false;
    if (!digits.isEmpty() && (digits[0] == u'-' || digits[0] == u'+')) {
        negative = digits[0] == u'-';
        digits.remove(0, 1);
    }
    int base = 10;
    if (digits.startsWith(u'$') || digits.startsWith(u'x') || digits.startsWith(u'X')) {
        digits.remove(0, 1);
        base = 16;
    } else if (digits.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) {
        digits.remove(0, 2);
        base = 16;
    }
    if (digits.isEmpty())
        return 0;
    // toLongLong alone would accept more, such as a second sign or another "0x" after "$";
    // checking each character makes "+-5" and "$0x10" give 0.
    for (const QChar c : digits) {
        const char16_t u = c.unicode();
        const bool decimal = u >= u'0' && u <= u'9';
        const bool hex = decimal || (u >= u'a' && u <= u'f') || (u >= u'A' && u <= u'F');
        const bool ok = base == 10 ? decimal : hex;
        if (!ok)
            return 0;
    }
    bool ok = false;
    const qlonglong value = digits.toLongLong(&ok, base);
    if (!ok)
        return 0;
    if (base == 16 && value <= 0xFFFFFFFFLL) {
        // Hex spells the 32 bits themselves: $FFFFFFFF is -1.
        // The sign negates those bits modulo 2^32, so "-$80000000" stays the smallest int.
        const auto bits = static_cast<quint32>(value);
        if (isNumber)
            *isNumber = true;
        // Unsigned subtraction wraps: for "-$FFFFFFFF", 0 minus 0xFFFFFFFF leaves 1.
        return static_cast<int>(negative ? 0u - bits : bits);
    }
    // Negated in 64 bits, so -2147483648 passes the range check while 2147483648 does not. Hex
    // above 32 bits also lands here and is rejected.
    const qlonglong result = negative ? -value : value;
    if (result < std::numeric_limits<int>::min() || result > std::numeric_limits<int>::max())
        return 0;
    if (isNumber)
        *isNumber = true;
    return static_cast<int>(result);
}

std::vector<TCommandItem> ParseCommandLines(const QStringList &lines, int defaultSleep, QStringList *notes)
{
    std::vector<TCommandItem> commands;
    int number = 0;
    for (const QString &raw : lines) {
        // Counts skipped lines too, so a note gives the line's position in the file.
        ++number;
        const QString line = TrimControl(raw);
        if (line.isEmpty() || line.startsWith(u'#'))
            continue;
        const qsizetype blank = line.indexOf(u' ');
        const qsizetype tab = line.indexOf(u'\t');
        qsizetype cut = -1;
        // Whichever separator comes first ends the first word.
        if (blank >= 0 && tab >= 0)
            cut = std::min(blank, tab);
        else
            cut = blank >= 0 ? blank : tab;
        const QString first = cut >= 0 ? line.left(cut) : line;
        const QString argument = cut >= 0 ? TrimControl(line.mid(cut + 1)) : QString();

        if (StartsWithNoCase(line, "http://") || StartsWithNoCase(line, "https://")) {
            AddCmd(commands, TCommandItem{CmdUrl, line, 0}, defaultSleep);
        } else if (first.compare(QLatin1String("sleep"), Qt::CaseInsensitive) == 0) {
            bool isNumber = false;
            // An unreadable pause still takes its place in the list, as 0 ms.
            commands.push_back(TCommandItem{CmdSleep, QString(), ReadSleepArgument(argument, &isNumber)});
            if (notes && !isNumber)
                notes->append(QStringLiteral("line ") + QString::number(number) + QStringLiteral(": ") + line +
                              QStringLiteral(": ") +
                              (argument.isEmpty()
                                   ? QStringLiteral("no number of milliseconds follows")
                                   : argument + QStringLiteral(" is not a whole number of milliseconds")) +
                              QStringLiteral("; the pause is 0 ms"));
        } else if (first.compare(QLatin1String("include"), Qt::CaseInsensitive) == 0) {
            AddCmd(commands, TCommandItem{CmdInclude, Unquote(argument), 0}, defaultSleep);
        } else {
            // Whatever matched no keyword is script, kept whole: a misspelt "slep 500" becomes
            // JavaScript.
            AddCmd(commands, TCommandItem{CmdJS, line, 0}, defaultSleep);
        }
    }
    return commands;
}

QStringList ReadUtf8Lines(const QString &path)
{
    QByteArray bytes = ReadRegularFileOrThrow(path, kCommandFileCap);
    if (bytes.startsWith("\xEF\xBB\xBF"))
        bytes.remove(0, 3);
    QString text = QString::fromUtf8(bytes);
    // CR LF goes first; otherwise the next replacement would make two breaks of it, and the extra
    // blank lines would shift the numbers in the notes.
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(u'\r', u'\n');
    QStringList lines = text.split(u'\n');
    // A final line break ends the last line; it does not open another one.
    if (!lines.isEmpty() && lines.back().isEmpty())
        lines.removeLast();
    return lines;
}

bool LoadCmdFile(ScriptHost &host, const QString &path, QString *error)
{
    try {
        // Emptied before the read, so a file that cannot be read leaves no steps of the previous
        // list to run.
        host.Commands.clear();
        const QStringList lines = ReadUtf8Lines(path);
        QStringList notes;
        host.Commands = ParseCommandLines(lines, host.ScriptDefaultSleep(), &notes);
        // The runner increments the index before it runs a step, so -1 makes item 0 the first.
        host.CommandIndex = -1;
        const QString name = QFileInfo(path).fileName();
        for (const QString &note : notes) {
            AppendLog(name + QStringLiteral(": ") + note);
            SayToUser(name + QStringLiteral(": ") + note);
        }
        return true;
    } catch (const std::exception &e) {
        const QString line = QStringLiteral("LoadCmdFile - Error ") + QString::fromUtf8(e.what());
        AppendLog(line);
        if (error)
            *error = line;
        return false;
    }
}
