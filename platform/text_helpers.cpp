/*
 * Escapes text for JSON and JavaScript, splits and trims strings, and reads and writes UTF-8 text
 * files. The three literal functions share AppendJsonEscaped and differ in the quotes and in the
 * script rules. File reading goes through the overload with a cap, then through TextOfUtf8File,
 * which brings line ends to one form; writing puts a BOM in front and replaces the file through
 * ReplaceFileAtomically.
 */
#include "platform/text_helpers.h"

#include "platform/atomic_file.h"

#include <QFile>

namespace {

void AppendUnicodeEscape(QString &out, char16_t u)
{
    static constexpr char16_t kHex[] = u"0123456789ABCDEF";
    out += QStringLiteral("\\u");
    // Takes four bits at a time from the top: U+001F gives 0, 0, 1, F, so the escape has four
    // digits whatever the value.
    for (int shift = 12; shift >= 0; shift -= 4)
        out += QChar(kHex[(u >> shift) & 0xF]);
}

// In a script, besides what ends a JSON string: the line separators that older engines take as line ends,
// DEL and the C1 controls, and "<" before "/" or "!", which would let the text end or comment out the
// script element it stands in ("</script>", "<!--"). Every escape is one JSON knows as well.
bool NeedsScriptEscape(const QString &text, qsizetype i)
{
    const char16_t u = text.at(i).unicode();
    if (u == 0x2028 || u == 0x2029 || (u >= 0x7F && u <= 0x9F))
        return true;
    // The bound is tested before the next unit is read, so a "<" that ends the text is copied as
    // it is.
    return u == u'<' && i + 1 < text.size() && (text.at(i + 1) == u'/' || text.at(i + 1) == u'!');
}

void AppendJsonEscaped(QString &out, const QString &text, bool forScript = false)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar ch = text.at(i);
        const char16_t u = ch.unicode();
        if (forScript && NeedsScriptEscape(text, i)) {
            AppendUnicodeEscape(out, u);
            continue;
        }
        switch (u) {
        case u'"':
            out += QStringLiteral("\\\"");
            break;
        case u'\\':
            out += QStringLiteral("\\\\");
            break;
        case u'\b':
            out += QStringLiteral("\\b");
            break;
        case u'\t':
            out += QStringLiteral("\\t");
            break;
        case u'\n':
            out += QStringLiteral("\\n");
            break;
        case u'\f':
            out += QStringLiteral("\\f");
            break;
        case u'\r':
            out += QStringLiteral("\\r");
            break;
        default:
            if (u < 0x20) {
                AppendUnicodeEscape(out, u);
            } else {
                out += ch;
            }
        }
    }
}

} // namespace

QString JsonStringLiteral(const QString &text)
{
    QString out;
    out.reserve(text.size() + 2);
    out += u'"';
    AppendJsonEscaped(out, text);
    out += u'"';
    return out;
}

QString JsonEscape(const QString &text)
{
    QString out;
    out.reserve(text.size());
    AppendJsonEscaped(out, text);
    return out;
}

QString JsStringLiteral(const QString &text)
{
    QString out;
    out.reserve(text.size() + 2);
    out += u'"';
    AppendJsonEscaped(out, text, true);
    out += u'"';
    return out;
}

QByteArray SplitPart(const QString &text, const QString &delimiter, int index)
{
    static const QString kCrLfMark = QStringLiteral("<br_rn />");
    static const QString kLfMark = QStringLiteral("<br_n />");
    if (index < 0)
        return {};

    QString work = text;
    // CR LF must go before LF: the other way round, the CR would be left alone in the text and end
    // a field.
    work.replace(QStringLiteral("\r\n"), kCrLfMark);
    work.replace(u'\n', kLfMark);
    if (!delimiter.isEmpty())
        work.replace(delimiter, QStringLiteral("\n"));
    // Closes the last field, so the loop finds it like the others and needs no step after it.
    work += u'\n';

    // Lines end at LF, CR or CR LF, as a string list reads its text; the final LF adds no empty line.
    int line = 0;
    qsizetype start = 0;
    for (qsizetype i = 0; i < work.size(); ++i) {
        const QChar c = work.at(i);
        if (c != u'\n' && c != u'\r')
            continue;
        if (line == index) {
            QString field = work.mid(start, i - start);
            field.replace(kCrLfMark, QStringLiteral("\r\n"));
            field.replace(kLfMark, QStringLiteral("\n"));
            return field.toUtf8();
        }
        // A lone CR right before a delimiter now stands before an LF, and the two count as one
        // end: "a\r|b" has "b" as field 1.
        if (c == u'\r' && i + 1 < work.size() && work.at(i + 1) == u'\n')
            ++i;
        start = i + 1;
        ++line;
    }
    return {};
}

bool StartsWithNoCase(const QString &text, const char *prefix)
{
    return text.startsWith(QLatin1String(prefix), Qt::CaseInsensitive);
}

// The size test comes first, so units - 1 is a valid index below. In "a" followed by U+1F600,
// units = 2 would end on the high surrogate, so only "a" is returned.
QString LeftWhole(const QString &text, qsizetype units)
{
    if (text.size() <= units)
        return text;
    if (units <= 0)
        return QString();
    return text.left(text.at(units - 1).isHighSurrogate() ? units - 1 : units);
}

QString TrimControl(QStringView text)
{
    qsizetype first = 0;
    qsizetype last = text.size();
    // The bound against `last` stops the scan in a text of nothing but blanks, which gives an
    // empty string.
    while (first < last && text[first].unicode() <= 0x20)
        ++first;
    while (last > first && text[last - 1].unicode() <= 0x20)
        --last;
    return text.mid(first, last - first).toString();
}

QStringList SplitToStringList(const QString &text, const QString &separator)
{
    QStringList items;
    // An empty separator has to be refused: `from` would not move past its match and the loop
    // would not end.
    if (text.isEmpty() || separator.isEmpty())
        return items;
    qsizetype from = 0;
    // The search resumes behind the match, so matches do not overlap: "aaa" cut at "aa" gives ""
    // and "a".
    for (qsizetype at; (at = text.indexOf(separator, from)) >= 0; from = at + separator.size())
        items.append(text.mid(from, at - from));
    items.append(text.mid(from));
    return items;
}

bool WriteTextFileUtf8(const QString &path, const QString &text)
{
    QString error;
    // The error text is dropped here; the caller learns only whether the write succeeded.
    return ReplaceFileAtomically(path, QByteArrayLiteral("\xEF\xBB\xBF") + text.toUtf8(), &error);
}

QString ReadTextFileUtf8(const QString &path)
{
    FileReadResult result = FileReadResult::Missing;
    QString error;
    // The result and the error are discarded, so a caller that must tell a missing file from an
    // empty one needs the other overload.
    return ReadTextFileUtf8(path, kTextFileCap, &result, &error);
}

// `result` must not be null. For an empty path nothing is read and `error` keeps what the caller
// had in it.
QString ReadTextFileUtf8(const QString &path, qint64 cap, FileReadResult *result, QString *error)
{
    QByteArray bytes;
    *result = path.isEmpty() ? FileReadResult::Missing : ReadRegularFile(path, cap, &bytes, error);
    if (*result != FileReadResult::Read)
        return QString();
    return TextOfUtf8File(std::move(bytes));
}

QString TextOfUtf8File(QByteArray bytes)
{
    if (bytes.startsWith("\xEF\xBB\xBF"))
        bytes.remove(0, 3);
    QString text = QString::fromUtf8(bytes);
    // Everything is brought to LF first and widened at the end: "a\r\nb" goes through "a\nb" and
    // "a\nb\n" to "a\r\nb\r\n". Replacing the lone CR first would make two breaks out of one CR
    // LF.
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(u'\r', u'\n');
    // Leaves before the final line end is added, so an empty file does not turn into one empty
    // line.
    if (text.isEmpty())
        return text;
    // A final line end closes the last line; it does not open an empty one.
    if (!text.endsWith(u'\n'))
        text += u'\n';
    text.replace(QLatin1String("\n"), QLatin1String("\r\n"));
    return text;
}
