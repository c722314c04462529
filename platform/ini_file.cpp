/*
 * Reads and rewrites an ini file as a list of lines that hold both their bytes and their parsed
 * meaning, so that a write can change one line and put the others back. Load turns the bytes into
 * an IniText by way of Decode, SplitLines and Parse; FindSection and WalkSection search the parsed
 * lines, and the read methods are built on WalkSection. Outside a pass a read loads the file
 * again, while during an IniReadPass the reads share the snapshot that the pass has hung on the
 * object's pass_. WriteString loads from disk in either case, edits the list, replaces the file
 * and only then gives the new lines to the running pass.
 */
#include "platform/ini_file.h"

#include "platform/atomic_file.h"
#include "platform/regular_file.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <functional>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

enum class IniEncoding { Utf8, Utf8Bom, Utf16Le, Utf16Be };

enum class LineKind { Other, Section, Key };

struct ParsedLine {
    LineKind kind = LineKind::Other;
    QString name;  // section or key name, trimmed
    QString value; // key lines: the value, trimmed
};

// One line of the file: its decoded text, its exact bytes (so that a rewrite leaves it as it was), the
// line break that followed it ("" for a last line without one), and what it says, parsed once.
struct IniLine {
    QString text;
    QByteArray raw;
    QByteArray eol;
    ParsedLine parsed;
};

// The lines hold no byte-order mark: Decode strips it and WriteString puts it back from
// `encoding`.
struct IniText {
    IniEncoding encoding = IniEncoding::Utf8;
    std::vector<IniLine> lines;
};

bool IsBlank(QChar c) { return c == u' ' || c == u'\t'; }

// Takes off spaces and tabs only; QString::trimmed would also take other white space, such as a
// no-break space.
QString TrimBlanks(QStringView s)
{
    qsizetype b = 0, e = s.size();
    while (b < e && IsBlank(s[b]))
        ++b;
    while (e > b && IsBlank(s[e - 1]))
        --e;
    return s.mid(b, e - b).toString();
}

// The first "=" splits a key line, so "a=b=c" is the key "a" with the value "b=c". A ";" starts a
// comment only at the head of the line: "k=1 ; x" has the value "1 ; x".
ParsedLine Parse(const QString &line)
{
    ParsedLine p;
    const QString t = TrimBlanks(line);
    if (t.isEmpty() || t.startsWith(u';'))
        return p;
    if (t.startsWith(u'[')) {
        const qsizetype close = t.indexOf(u']');
        p.kind = LineKind::Section;
        // For "[ab]" the bracket is at 3 and mid(1, 2) gives "ab"; text after the bracket is
        // ignored. Without a bracket the length -1 takes the rest of the line.
        p.name = TrimBlanks(QStringView(t).mid(1, close < 0 ? -1 : close - 1));
        return p;
    }
    const qsizetype eq = t.indexOf(u'=');
    if (eq < 0)
        return p;
    p.kind = LineKind::Key;
    p.name = TrimBlanks(QStringView(t).left(eq));
    p.value = TrimBlanks(QStringView(t).mid(eq + 1));
    return p;
}

bool SameName(const QString &a, const QString &b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

// Adds no byte-order mark (see Bom). UTF-16 units are put out byte by byte, so the host's byte
// order plays no part: U+3042 becomes 42 30 in little-endian and 30 42 in big-endian.
QByteArray Encode(const QString &text, IniEncoding encoding)
{
    switch (encoding) {
    case IniEncoding::Utf8:
    case IniEncoding::Utf8Bom:
        return text.toUtf8();
    case IniEncoding::Utf16Le:
    case IniEncoding::Utf16Be: {
        QByteArray out;
        out.reserve(text.size() * 2);
        for (const QChar ch : text) {
            const char16_t u = ch.unicode();
            const char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
            if (encoding == IniEncoding::Utf16Le)
                out.append(lo).append(hi);
            else
                out.append(hi).append(lo);
        }
        return out;
    }
    }
    return {};
}

QByteArray Bom(IniEncoding encoding)
{
    switch (encoding) {
    case IniEncoding::Utf8:
        return {};
    case IniEncoding::Utf8Bom:
        return QByteArrayLiteral("\xEF\xBB\xBF");
    case IniEncoding::Utf16Le:
        return QByteArrayLiteral("\xFF\xFE");
    case IniEncoding::Utf16Be:
        return QByteArrayLiteral("\xFE\xFF");
    }
    return {};
}

// Splits at CR LF, LF or CR; each line keeps its break.
template <typename Text, typename Unit>
void SplitLines(const Text &text, Unit cr, Unit lf, const std::function<void(qsizetype, qsizetype, qsizetype)> &onLine)
{
    qsizetype start = 0;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        if (text[i] == cr) {
            const qsizetype len = (i + 1 < n && text[i + 1] == lf) ? 2 : 1;
            onLine(start, i - start, len);
            // Steps onto the LF of a CR LF pair, which would otherwise count as a second, empty
            // line. In "a\r\nb" the CR is at 1, so i becomes 2 and the next line starts at 3.
            i += len - 1;
            start = i + 1;
        } else if (text[i] == lf) {
            onLine(start, i - start, 1);
            start = i + 1;
        }
    }
    // Only text after the last break makes a further line, so a file that ends in a break gets no
    // empty line at its end, and an empty file has no lines.
    if (start < n)
        onLine(start, n - start, 0);
}

IniText Decode(const QByteArray &bytes)
{
    IniText out;
    QByteArray body = bytes;
    if (bytes.startsWith("\xFF\xFE"))
        out.encoding = IniEncoding::Utf16Le;
    else if (bytes.startsWith("\xFE\xFF"))
        out.encoding = IniEncoding::Utf16Be;
    else if (bytes.startsWith("\xEF\xBB\xBF"))
        out.encoding = IniEncoding::Utf8Bom;
    // Cuts off as many bytes as Bom will put back on a write: 3, 2 or none.
    body = bytes.mid(Bom(out.encoding).size());

    // UTF-16 has to be decoded before it is split, because a 0D or 0A byte may be half of another
    // character, as in U+010A.
    if (out.encoding == IniEncoding::Utf16Le || out.encoding == IniEncoding::Utf16Be) {
        const bool le = out.encoding == IniEncoding::Utf16Le;
        QString text;
        text.reserve(body.size() / 2);
        for (qsizetype i = 0; i + 1 < body.size(); i += 2) {
            const auto b0 = static_cast<unsigned char>(body[i]), b1 = static_cast<unsigned char>(body[i + 1]);
            text.append(QChar(static_cast<char16_t>(le ? (b0 | b1 << 8) : (b1 | b0 << 8))));
        }
        SplitLines(text, QChar(u'\r'), QChar(u'\n'), [&](qsizetype at, qsizetype len, qsizetype eol) {
            IniLine line;
            line.text = text.mid(at, len);
            line.raw = Encode(line.text, out.encoding);
            line.eol = Encode(text.mid(at + len, eol), out.encoding);
            line.parsed = Parse(line.text);
            out.lines.push_back(std::move(line));
        });
    } else {
        // Splitting the bytes themselves works here, as no multi-byte UTF-8 sequence contains a CR
        // or LF byte.
        SplitLines(body, '\r', '\n', [&](qsizetype at, qsizetype len, qsizetype eol) {
            IniLine line;
            // Cut from the file instead of encoded from `text`: bytes that are not valid UTF-8 are
            // replaced in the decoded text, and encoding that again would alter a line that nobody
            // set.
            line.raw = body.mid(at, len);
            line.text = QString::fromUtf8(line.raw);
            line.eol = body.mid(at + len, eol);
            line.parsed = Parse(line.text);
            out.lines.push_back(std::move(line));
        });
    }
    return out;
}

enum class LoadResult { Loaded, Missing, Failed };

// Fills `out` only on Loaded and `error` only on Failed, so a caller that starts with an empty
// IniText sees an empty file in the other cases. Missing is kept apart from Failed because
// WriteString may create a missing file but must not replace one it could not read.
LoadResult Load(const QString &path, IniText &out, QString *error = nullptr)
{
    QByteArray bytes;
    QString why;
    switch (ReadRegularFile(path, kIniFileCap, &bytes, &why)) {
    case FileReadResult::Read:
        out = Decode(bytes);
        return LoadResult::Loaded;
    case FileReadResult::Missing:
        return LoadResult::Missing;
    case FileReadResult::Refused:
    case FileReadResult::Unreadable:
        break;
    }
    if (error)
        *error = why;
    return LoadResult::Failed;
}

// The line range [first, last) of the first section called `section`, header excluded.
std::optional<std::pair<size_t, size_t>> FindSection(const IniText &text, const QString &section)
{
    for (size_t i = 0; i < text.lines.size(); ++i) {
        const ParsedLine &p = text.lines[i].parsed;
        if (p.kind != LineKind::Section || !SameName(p.name, section))
            continue;
        size_t end = i + 1;
        while (end < text.lines.size() && text.lines[end].parsed.kind != LineKind::Section)
            ++end;
        // For the lines "[a]", "x=1", "[b]" section a gives [1, 2). A header with nothing under it
        // gives an empty range, which is still a found section.
        return std::make_pair(i + 1, end);
    }
    return std::nullopt;
}

QString CapValue(QString value)
{
    if (value.size() > kIniValueCap) {
        value.truncate(kIniValueCap);
        // The cut can fall inside a surrogate pair; the high half left at the end is dropped, and
        // the value then has 2046 units.
        if (value.back().isHighSurrogate())
            value.chop(1);
    }
    return value;
}

} // namespace

// Const reads change this too: ReadInteger adds its notes here. A write replaces `text` and leaves
// the notes standing.
struct TIniFile::Snapshot {
    IniText text;
    QStringList notWholeNumbers; // the lines of IniReadPass::NotWholeNumbers, each key once
};

// outer_ takes over the pass already running before the new snapshot displaces it, and the
// destructor puts it back. Nested passes must therefore end in the reverse order of their start.
IniReadPass::IniReadPass(const TIniFile &ini) : ini_(ini), outer_(ini.pass_)
{
    auto snapshot = std::make_shared<TIniFile::Snapshot>();
    Load(ini.fileName_, snapshot->text, &error_);
    ini.pass_ = std::move(snapshot);
}

// Writes to the TIniFile through a reference, so that object must outlive the pass.
IniReadPass::~IniReadPass() { ini_.pass_ = std::move(outer_); }

const QString &IniReadPass::Error() const { return error_; }

QStringList IniReadPass::NotWholeNumbers() const { return ini_.pass_ ? ini_.pass_->notWholeNumbers : QStringList(); }

std::vector<IniLineSeen> IniReadPass::Lines() const
{
    std::vector<IniLineSeen> seen;
    if (!ini_.pass_)
        return seen;
    int number = 0;
    for (const IniLine &line : ini_.pass_->text.lines) {
        IniLineSeen one;
        one.number = ++number;
        switch (line.parsed.kind) {
        case LineKind::Section:
            one.kind = IniLineSeen::Kind::Section;
            one.name = line.parsed.name;
            break;
        case LineKind::Key:
            one.kind = IniLineSeen::Kind::Key;
            one.name = line.parsed.name;
            break;
        case LineKind::Other: {
            // Parse gives the same kind to blank lines, comments and text without "=", so the test
            // it made is repeated here to tell the first two from the last.
            const QString trimmed = TrimBlanks(line.text);
            one.kind =
                trimmed.isEmpty() || trimmed.startsWith(u';') ? IniLineSeen::Kind::Blank : IniLineSeen::Kind::Other;
            break;
        }
        }
        seen.push_back(std::move(one));
    }
    return seen;
}

int IniTextToIntDef(const QString &text, int fallback)
{
    QString s = text;
    // "0x1F" becomes "$1F" and reads as 31. With a sign in front the prefix does not match:
    // "-0x10" goes the decimal way, stops at the x and gives the fallback, while "-$10" gives -16.
    if (s.size() > 2 && s.startsWith(QStringLiteral("0x"), Qt::CaseInsensitive))
        s = u'$' + s.mid(2);
    const std::string bytes = s.toStdString();
    const char *p = bytes.data();
    const char *end = p + bytes.size();
    bool negative = false;
    if (p != end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    if (p != end && *p == '$') {
        ++p;
        // Eight hex digits fill 32 bits exactly, so the conversion below cannot overflow.
        if (end - p < 1 || end - p > 8)
            return fallback;
        std::uint32_t value = 0;
        const auto [ptr, ec] = std::from_chars(p, end, value, 16);
        if (ec != std::errc() || ptr != end)
            return fallback;
        // Negated as unsigned, where wrapping round is defined: "-$1" gives 0xFFFFFFFF, which is
        // -1 as an int.
        const auto bits = negative ? 0u - value : value;
        return static_cast<int>(bits);
    }
    // from_chars accepts a minus sign of its own, so without this test "--5" would be negated
    // twice and read as 5.
    if (p == end || *p < '0' || *p > '9')
        return fallback;
    // Wider than int, so that "-2147483648" can be read as a positive number, negated and only
    // then checked against the range of int.
    long long value = 0;
    const auto [ptr, ec] = std::from_chars(p, end, value, 10);
    if (ec != std::errc() || ptr != end)
        return fallback;
    if (negative)
        value = -value;
    if (value < INT_MIN || value > INT_MAX)
        return fallback;
    return static_cast<int>(value);
}

// `visit` must not write through this object: during a pass WriteString replaces the very text
// being walked.
void TIniFile::WalkSection(const QString &section,
                           const std::function<bool(const QString &name, const QString &value)> &visit) const
{
    // Stays empty when a pass is running, or when the file is missing or cannot be read; in the
    // last two cases no section is found and `visit` is not called.
    IniText scratch;
    if (!pass_)
        Load(fileName_, scratch);
    const IniText &text = pass_ ? pass_->text : scratch;
    const auto range = FindSection(text, section);
    if (!range)
        return;
    for (size_t i = range->first; i < range->second; ++i) {
        const ParsedLine &p = text.lines[i].parsed;
        if (p.kind == LineKind::Key && !visit(p.name, p.value))
            return;
    }
}

QString TIniFile::ReadString(const QString &section, const QString &ident, const QString &defaultValue) const
{
    // Tells a key with an empty value from no key at all: "k=" gives the empty string, and only a
    // missing key gives the default, which is cut to the cap as well.
    std::optional<QString> found;
    WalkSection(section, [&](const QString &name, const QString &value) {
        if (!SameName(name, ident))
            return true;
        found = value;
        return false;
    });
    return CapValue(found.value_or(defaultValue));
}

int TIniFile::ReadInteger(const QString &section, const QString &ident, int defaultValue) const
{
    // With an empty default a missing key and an empty value look alike: both give `defaultValue`
    // and neither is noted.
    const QString text = ReadString(section, ident, QString());
    // "yes" gives 0 with the fallback 0 and 1 with the fallback 1, so the check below notes it; a
    // written "1" gives 1 both times and is left alone.
    const int value = IniTextToIntDef(text, defaultValue);
    // Two fallbacks tell a value the rule refused from a number that equals the default.
    if (pass_ && !text.isEmpty() && IniTextToIntDef(text, 0) == 0 && IniTextToIntDef(text, 1) == 1) {
        // Each note begins with this text, so looking for a line that begins with it finds an
        // earlier note for the same key, even if it was asked for in another letter case.
        const QString key =
            QFileInfo(fileName_).fileName() + QStringLiteral(": [") + section + QStringLiteral("] ") + ident + u'=';
        const bool noted = std::any_of(pass_->notWholeNumbers.cbegin(), pass_->notWholeNumbers.cend(),
                                       [&](const QString &line) { return line.startsWith(key, Qt::CaseInsensitive); });
        if (!noted)
            pass_->notWholeNumbers.append(key + text + QStringLiteral(" is not a whole number; ") +
                                          QString::number(defaultValue) + QStringLiteral(" is used"));
    }
    return value;
}

QStringList TIniFile::ReadSection(const QString &section) const
{
    QStringList keys;
    WalkSection(section, [&](const QString &name, const QString &) {
        keys.append(name);
        return true;
    });
    return keys;
}

bool TIniFile::ValueExists(const QString &section, const QString &ident) const
{
    return ReadSection(section).contains(ident, Qt::CaseInsensitive);
}

bool TIniFile::WriteString(const QString &section, const QString &ident, const QString &value, QString *error)
{
    const auto fail = [&] {
        if (error)
            *error = fileName_ + QStringLiteral(" に書き込めません");
        return false;
    };

    IniText text;
    // Read from disk even during a pass, so that the rewrite starts from what the file holds now
    // and not from the pass's older snapshot.
    const LoadResult loaded = Load(fileName_, text);
    // Going on with the empty text of a failed load would replace the whole file with the one new
    // key.
    if (loaded == LoadResult::Failed)
        return fail();
    if (loaded == LoadResult::Loaded) {
        // The profile functions refuse a read-only file; so do we, even where root could write it.
        struct stat st {};
        if (::stat(QFile::encodeName(fileName_).constData(), &st) != 0 || (st.st_mode & 0222) == 0 ||
            ::access(QFile::encodeName(fileName_).constData(), W_OK) != 0)
            return fail();
    }

    const QByteArray crlf = Encode(QStringLiteral("\r\n"), text.encoding);
    // The line is parsed as well, because the edited list may become the snapshot that a running
    // pass reads from.
    const auto makeLine = [&](const QString &s) {
        IniLine line;
        line.text = s;
        line.raw = Encode(s, text.encoding);
        line.eol = crlf;
        line.parsed = Parse(s);
        return line;
    };
    const QString keyLine = ident + u'=' + value;

    if (const auto range = FindSection(text, section)) {
        size_t insertAt = range->first;
        bool replaced = false;
        for (size_t i = range->first; i < range->second; ++i) {
            const ParsedLine &p = text.lines[i].parsed;
            if (p.kind == LineKind::Key && SameName(p.name, ident)) {
                IniLine line = makeLine(keyLine);
                // The line keeps the break it had; a last line without one gets CR LF.
                line.eol = text.lines[i].eol.isEmpty() ? crlf : text.lines[i].eol;
                text.lines[i] = std::move(line);
                replaced = true;
                break;
            }
            // The new key goes after the section's last line that is not blank, ahead of the blank
            // lines before the next header. With "[a]", "x=1", "", "[b]" the range is [1, 3) and
            // insertAt ends at 2.
            if (!TrimBlanks(text.lines[i].text).isEmpty())
                insertAt = i + 1;
        }
        if (!replaced) {
            // insertAt is at least 1, since the range starts after a header. A line without a
            // break needs one here, or the new key would run on from it.
            if (text.lines[insertAt - 1].eol.isEmpty())
                text.lines[insertAt - 1].eol = crlf;
            text.lines.insert(text.lines.begin() + static_cast<std::ptrdiff_t>(insertAt), makeLine(keyLine));
        }
    } else {
        if (!text.lines.empty() && text.lines.back().eol.isEmpty())
            text.lines.back().eol = crlf;
        text.lines.push_back(makeLine(u'[' + section + u']'));
        text.lines.push_back(makeLine(keyLine));
    }

    QByteArray bytes = Bom(text.encoding);
    for (const IniLine &line : text.lines)
        bytes += line.raw + line.eol;
    QString why;
    // A settings file the program makes may come to hold protected values: its user's alone.
    if (!ReplaceFileAtomically(fileName_, bytes, &why, 0600))
        return fail();
    // Done only once the file has been replaced, so after a failed write the pass still shows the
    // lines it had.
    if (pass_)
        pass_->text = std::move(text);
    return true;
}
