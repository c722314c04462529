#pragma once

#include "scripting/command_item.h"

#include <QString>
#include <QStringList>

#include <vector>

class ScriptHost;

// Appends `item`, then, after anything but a pause and when `wait` is at least 1, an automatic pause of
// `wait` ms. Never throws.
void AddCmd(std::vector<TCommandItem> &commands, const TCommandItem &item, int wait);

// The command list of the lines of a command file (already split, BOM removed): comments and blank
// lines skipped, every URL, include and JavaScript line followed by an automatic pause of
// `defaultSleep` ms when that is at least 1. With `notes`, a line for each pause whose argument is no
// number (ReadSleepArgument), naming the line (from 1): "line 3: sleep 1s: 1s is not a whole number
// of milliseconds; the pause is 0 ms".
std::vector<TCommandItem> ParseCommandLines(const QStringList &lines, int defaultSleep, QStringList *notes = nullptr);

// The argument of "sleep" as a whole signed 32-bit integer: decimal with an optional sign, or hex after
// "$", "x" or "0x"; 0 for anything else (empty, a unit or a second word behind the number, a fraction),
// and then `isNumber` (when given) is false.
int ReadSleepArgument(const QString &argument, bool *isNumber = nullptr);

// Largest command file (cmd.txt) that is read.
inline constexpr qint64 kCommandFileCap = qint64{16} << 20;

// A UTF-8 text file (a leading BOM skipped) split at CR LF, LF or CR. Throws std::runtime_error, naming
// the file, when it is missing or cannot be read, is not a regular file or is larger than kCommandFileCap.
QStringList ReadUtf8Lines(const QString &path);

// Replaces the host's command list with the one of `path` (cmd.txt) and resets CommandIndex to -1.
// Runs nothing. A pause whose argument is no number is named, logged and on standard error
// ("quorvel: cmd.txt: line 3: sleep 1s: …"): the pause it makes (0 ms) would pass unseen. A failure is
// logged "LoadCmdFile - Error " + message, which `error` gets too, and gives false; the items made so
// far stay.
bool LoadCmdFile(ScriptHost &host, const QString &path, QString *error = nullptr);
