#pragma once

#include "platform/errno_text.h"
#include "platform/regular_file.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

// Escapers and splitters for the JSON and JavaScript texts the program builds by concatenation.
// Stateless; any thread.

// The text as a JSON string literal, quotes included. Escapes ", \, the short forms \b \t \n \f \r and
// every other unit below U+0020 as \u00XX (upper-case hex); everything else, "/" and non-ASCII included,
// is copied unchanged.
QString JsonStringLiteral(const QString &text);
// JsonStringLiteral without the enclosing quotes.
QString JsonEscape(const QString &text);
// The text as a JavaScript string literal in double quotes, safe inside a script element too: escapes what
// JsonStringLiteral escapes and also U+2028, U+2029, U+007F to U+009F and "<" before "/" or "!" (all as
// \uXXXX). The one escaper for every value placed into generated JavaScript; its result is valid JSON
// as well.
QString JsStringLiteral(const QString &text);

// Field `index` (from 0) of `text` cut at `delimiter`. Line breaks inside a field survive; a lone CR also
// ends a field, as a string list's text setter treats it. Empty for an index out of range. UTF-8 result.
QByteArray SplitPart(const QString &text, const QString &delimiter, int index);

// `text` cut at every `separator`: n separators give n + 1 items, nothing trimmed.
// Empty for an empty text or an empty separator.
QStringList SplitToStringList(const QString &text, const QString &separator);

// Whether `text` starts with the ASCII `prefix`, letter case aside.
bool StartsWithNoCase(const QString &text, const char *prefix);

// The text without the units up to U+0020 (blanks and control characters) at both ends.
QString TrimControl(QStringView text);

// The text's first `units` UTF-16 units, or one fewer where a character written as two units would be
// cut in half; the whole text when it is no longer.
QString LeftWhole(const QString &text, qsizetype units);

// Writes the UTF-8 BOM and the text as UTF-8, creating or truncating the file; the folder is not created.
bool WriteTextFileUtf8(const QString &path, const QString &text);

// The whole text of a UTF-8 file: a leading BOM skipped, lines cut at CR LF, CR or LF and each ended by
// CR LF (the last one too). Empty when the file is missing or cannot be read, and for an empty file.
// Only a regular file of at most kTextFileCap bytes is read: anything else (a FIFO or a device, which
// would stall the reader) counts as unreadable. Never throws.
QString ReadTextFileUtf8(const QString &path);
inline constexpr qint64 kTextFileCap = qint64{256} << 20;
// The same with a cap of its own, telling how the reading went: `result` as ReadRegularFile gives it, and
// `error` naming the path when the file was refused or could not be read.
QString ReadTextFileUtf8(const QString &path, qint64 cap, FileReadResult *result, QString *error);
// The text of a UTF-8 file already read whole, as ReadTextFileUtf8 gives it.
QString TextOfUtf8File(QByteArray bytes);
