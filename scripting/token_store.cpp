/*
 * Keeps named values as "name=value" strings in a list the caller owns, and puts them into text.
 * Reads and writes share one lookup, so both act on the same first matching line. The tag scanner
 * itself knows nothing of the list: it hands each name to a callback, which lets the SQL expansion
 * fit values to their place while plain expansion inserts them unchanged.
 */
#include "scripting/token_store.h"

#include "platform/regular_file.h"
#include "platform/ui_thread.h"

#include <QStringDecoder>

namespace {

// Control characters count as well as the space, so a line break may stand between "<", "#" and
// the name.
bool IsBlank(QChar c) { return c.unicode() <= 32; }

bool IsNameStart(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || u == u'_';
}

bool IsNamePart(QChar c) { return IsNameStart(c) || (c.unicode() >= u'0' && c.unicode() <= u'9'); }

} // namespace

qsizetype FindTokenLine(const QStringList &tokens, const QString &name)
{
    for (qsizetype i = 0; i < tokens.size(); ++i) {
        const QString &line = tokens[i];
        // The size test must come first, as it keeps the index in range. The "=" test stops
        // "tok_a" from matching "tok_ab=1".
        if (line.size() > name.size() && line[name.size()] == u'=' &&
            QStringView(line).left(name.size()).compare(name, Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

QString SetToken(QStringList &tokens, const QString &name, const QString &value)
{
    AssertUiThread("SetToken");
    try {
        // Lines without "tok_" in their name can be read through GetToken but not changed here.
        if (!name.contains(QLatin1String("tok_")))
            return QString();
        const qsizetype at = FindTokenLine(tokens, name);
        if (at < 0)
            tokens.append(name + u'=' + value);
        else if (!value.isEmpty())
            tokens[at] = name + u'=' + value;
        else
            tokens.removeAt(at);
    } catch (...) {
        // The list keeps the state it reached.
    }
    return QString();
}

QString GetToken(const QStringList &tokens, const QString &name)
{
    AssertUiThread("GetToken");
    const qsizetype at = FindTokenLine(tokens, name);
    // Only the first "=" after the name is skipped: "tok_a=b=c" gives "b=c".
    return at < 0 ? QString() : tokens[at].mid(name.size() + 1);
}

QString ExpandTokenTags(const QStringList &tokens, const QString &text)
{
    AssertUiThread("ExpandTokenTags");
    return ExpandTokenTagsWith(text, [&tokens](const QString &name, QStringView) { return GetToken(tokens, name); });
}

QString ExpandTokenTagsWith(const QString &text,
                            const std::function<QString(const QString &name, QStringView before)> &replace)
{
    // The line break is added before the scan, so a tag that is never closed swallows it too.
    const QString source = text + QStringLiteral("\r\n");
    const qsizetype n = source.size();
    QString out;
    out.reserve(n);
    qsizetype i = 0;
    while (i < n) {
        const QChar c = source[i];
        if (c != u'<') {
            out += c;
            ++i;
            continue;
        }
        qsizetype j = i + 1;
        while (j < n && IsBlank(source[j]))
            ++j;
        if (j >= n) {
            // Nothing but blanks behind the "<": keep them as they are.
            out += QStringView(source).mid(i);
            break;
        }
        if (source[j] != u'#') {
            // Not a tag: the blanks between "<" and the next character go, that character is plain text.
            out += u'<';
            // This character is not examined again, so in "<<#a>" the second "<" opens no tag and
            // the text stays as it is.
            out += source[j];
            i = j + 1;
            continue;
        }
        qsizetype k = j + 1;
        while (k < n && IsBlank(source[k]))
            ++k;
        QString name;
        if (k < n) {
            if (IsNameStart(source[k])) {
                const qsizetype start = k;
                while (k < n && IsNamePart(source[k]))
                    ++k;
                name = source.mid(start, k - start);
            } else {
                // Any other character is a whole name by itself: "<#1abc>" looks up "1", and "abc"
                // is skipped like parameters.
                name = source[k];
                ++k;
            }
        }
        // Parameters up to the next ">" play no part; a tag that never ends takes the rest.
        const qsizetype close = source.indexOf(u'>', k);
        // The callback sees the output before its own value is appended; the view points into that
        // buffer, so it must not be kept after the call.
        if (!name.isEmpty())
            out += replace(name, out);
        if (close < 0)
            break;
        i = close + 1;
    }
    return out;
}

QStringList ReadTokenFile(const QString &path)
{
    AssertUiThread("ReadTokenFile");
    const QByteArray bytes = ReadRegularFileOrThrow(path, kTokenFileCap);

    QString text;
    if (bytes.startsWith("\xEF\xBB\xBF")) {
        text = QString::fromUtf8(bytes.mid(3));
    } else if (bytes.startsWith("\xFF\xFE") || bytes.startsWith("\xFE\xFF")) {
        QStringDecoder decode(bytes.startsWith("\xFF\xFE") ? QStringConverter::Utf16LE : QStringConverter::Utf16BE);
        text = decode(bytes.mid(2));
    } else {
        text = QString::fromUtf8(bytes);
    }

    QStringList lines;
    qsizetype start = 0;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        if (text[i] != u'\r' && text[i] != u'\n')
            continue;
        lines.append(text.mid(start, i - start));
        // CR LF is one break, so "a\r\n\r\nb" gives "a", an empty line and "b".
        if (text[i] == u'\r' && i + 1 < n && text[i + 1] == u'\n')
            ++i;
        start = i + 1;
    }
    if (start < n)
        lines.append(text.mid(start));
    return lines;
}
