#pragma once

#include <QString>
#include <QStringList>

// Native command strings: items name=value joined by "&", fields of a value joined by "|"; at most one
// command per string, the first key of a fixed order that the string holds. UI thread.

// Runs one command string; reports through the log and Memo1, raises nothing.
void ExecuteNative(const QString &command);

// The items of a command string ("&", CR and LF separate them).
QStringList NativeCommandItems(const QString &command);
// The value of the first item named `name` (case ignored); empty when there is none.
QString NativeItemValue(const QStringList &items, const QString &name);
// The name of an item: the text before its first "=" (the whole item without one).
QString NativeItemName(const QString &item);
// True when the string holds one of the texts that make it a command.
bool NativeCommandGateOpen(const QString &command);
