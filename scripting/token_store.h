#pragma once

#include <QString>
#include <QStringList>

#include <functional>

// The token store: name=value lines (TokenList) that token.txt fills at start and SetToken changes, and
// the expansion of its tags "<#name>" in the texts the automation sends. Names are looked up without
// regard to case; the first matching line wins. UI thread only.

// The index of the first line named `name` (the line begins with it, compared without regard to case,
// and "=" follows); -1 when there is none.
qsizetype FindTokenLine(const QStringList &tokens, const QString &name);

// Stores name=value when `name` contains "tok_" (case-sensitive): appends a new name, replaces an existing
// line (which takes this call's spelling), or deletes it when `value` is empty. Always returns the empty
// text. Never throws.
QString SetToken(QStringList &tokens, const QString &name, const QString &value);

// The text after the first "=" of the first line named `name`; empty when there is none.
QString GetToken(const QStringList &tokens, const QString &name);

// `text` with every tag "<#name ...>" replaced by the value of the token `name` (empty when there is no
// such token), followed by CR LF. A replacement is not scanned again; "<" followed by blanks and
// anything but "#" loses the blanks ("a < b" gives "a <b"), as the page producer did.
QString ExpandTokenTags(const QStringList &tokens, const QString &text);

// The same scan with each named tag replaced by what `replace` returns for its name, given the text
// expanded so far; a tag without a name is replaced by nothing.
QString ExpandTokenTagsWith(const QString &text,
                            const std::function<QString(const QString &name, QStringView before)> &replace);

// Largest token.txt that is read.
inline constexpr qint64 kTokenFileCap = qint64{16} << 20;

// The lines of token.txt: a byte-order mark (UTF-8, UTF-16 LE or BE) decides the encoding, otherwise
// the bytes are UTF-8. Lines end at CR LF, LF or CR; a final line break adds no empty line.
// Throws std::runtime_error, naming the file, when it is missing or cannot be read, is not a regular
// file or is larger than kTokenFileCap.
QStringList ReadTokenFile(const QString &path);
