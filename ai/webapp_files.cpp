/*
 * Small helpers around files, JSON fields and table names, together with TextLinesFile, which
 * holds a text file as a list of lines. Load detects the encoding from the byte order mark, keeps
 * it and the mark's presence in the object, and splits the text through SetText; Save joins the
 * lines through Text and writes them in that same encoding. Both writers go through
 * ReplaceFileAtomically. Most failures come back as false with a message, while WriteUtf8BomFile
 * throws.
 */
#include "ai/webapp_files.h"

#include "platform/atomic_file.h"
#include "platform/json_reader.h"
#include "platform/sqlite_connection.h"

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QStringEncoder>

#include <stdexcept>

QString GuessImageMimeType(const QString &path)
{
    // Only the file name is searched for a dot, so one in a folder name doesn't count: "a.b/logo"
    // has no extension and gets the general type. The extension keeps its dot and is lowered for
    // ASCII letters, so "Photo.JPG" compares as ".jpg".
    const QString name = QFileInfo(path).fileName();
    const qsizetype dot = name.lastIndexOf(u'.');
    QString ext = dot < 0 ? QString() : name.mid(dot);
    for (QChar &c : ext) {
        if (c >= u'A' && c <= u'Z')
            c = QChar(c.unicode() + 32);
    }
    if (ext == u".png")
        return QStringLiteral("image/png");
    if (ext == u".jpg" || ext == u".jpeg")
        return QStringLiteral("image/jpeg");
    if (ext == u".webp")
        return QStringLiteral("image/webp");
    if (ext == u".gif")
        return QStringLiteral("image/gif");
    return QStringLiteral("application/octet-stream");
}

QString EncodeBase64(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return {};
    return QString::fromLatin1(bytes.toBase64());
}

QString GetJsonStringField(const QString &json, const QString &key)
{
    JsonDocument doc;
    doc.Parse(json);
    // A key that isn't found gives a null string rather than an error.
    const JsonValue *value = JsonFindMember(doc.RootObject(), key.toStdString());
    return value ? JsonMemberText(*value) : QString();
}

// Accepts one or more letters a to z and nothing else: "orders" passes, "order_1" and "Orders"
// don't. FilterTableNameKey lets the same letters through while typing.
bool IsValidTableName(const QString &name)
{
    if (name.isEmpty())
        return false;
    for (const QChar c : name) {
        if (c < u'a' || c > u'z')
            return false;
    }
    return true;
}

// The return value tells whether the query ran, and `exists` holds the answer. It is cleared
// first, so a failed query leaves it false. Views aren't counted, since only entries of type
// 'table' match.
bool TableExists(SqliteConnection &connection, const QString &tableName, bool &exists, QString *error)
{
    long long count = 0;
    exists = false;
    if (!connection.QueryInt(
            QStringLiteral("SELECT COUNT(*) AS cnt FROM sqlite_master WHERE type = 'table' AND name = :name"),
            {{QStringLiteral("name"), tableName}}, count, error))
        return false;
    exists = count > 0;
    return true;
}

QChar FilterTableNameKey(QChar key)
{
    // Code 8 is Backspace, which has to pass so that typed letters can be deleted. A refused key
    // comes back as the null character.
    if (key.unicode() != 8 && (key < u'a' || key > u'z'))
        return QChar(0);
    return key;
}

// `error` must not be null. If the file can't be opened, the lines and encoding held so far stay
// unchanged.
bool TextLinesFile::Load(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = path + QStringLiteral(": ") + file.errorString();
        return false;
    }
    QByteArray bytes = file.readAll();
    QStringConverter::Encoding codec = QStringConverter::Utf8;
    // The mark is cut off before decoding, so it never becomes part of the first line; `bom`
    // remembers it for Save. Without a mark the bytes are read as UTF-8.
    if (bytes.startsWith("\xEF\xBB\xBF")) {
        encoding = Encoding::Utf8;
        bom = true;
        bytes.remove(0, 3);
    } else if (bytes.startsWith("\xFF\xFE")) {
        encoding = Encoding::Utf16Le;
        codec = QStringConverter::Utf16LE;
        bom = true;
        bytes.remove(0, 2);
    } else if (bytes.startsWith("\xFE\xFF")) {
        encoding = Encoding::Utf16Be;
        codec = QStringConverter::Utf16BE;
        bom = true;
        bytes.remove(0, 2);
    } else {
        encoding = Encoding::Utf8;
        bom = false;
    }
    QStringDecoder decoder(codec, QStringConverter::Flag::Stateless);
    SetText(decoder.decode(bytes));
    return true;
}

bool TextLinesFile::Save(const QString &path, QString *error) const
{
    // The mark is put in front by hand, because the encoder is created without the flag that
    // writes one. `error` must not be null here either.
    QByteArray bytes;
    QStringConverter::Encoding codec = QStringConverter::Utf8;
    switch (encoding) {
    case Encoding::Utf8:
        if (bom)
            bytes = "\xEF\xBB\xBF";
        break;
    case Encoding::Utf16Le:
        codec = QStringConverter::Utf16LE;
        if (bom)
            bytes = "\xFF\xFE";
        break;
    case Encoding::Utf16Be:
        codec = QStringConverter::Utf16BE;
        if (bom)
            bytes = "\xFE\xFF";
        break;
    }
    QStringEncoder encoder(codec, QStringConverter::Flag::Stateless);
    bytes += encoder.encode(Text());
    if (QString why; !ReplaceFileAtomically(path, bytes, &why)) {
        *error = path + QStringLiteral(": ") + why;
        return false;
    }
    return true;
}

QString TextLinesFile::Text() const
{
    QString text;
    // The last line gets a CR LF too, so a file of "a", LF, "b" is saved with CR LF after both.
    for (const QString &line : lines)
        text += line + QStringLiteral("\r\n");
    return text;
}

// CR, LF and CR LF each end one line, and an empty line between two breaks is kept.
void TextLinesFile::SetText(const QString &text)
{
    lines.clear();
    QString current;
    bool pending = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == u'\r' || c == u'\n') {
            lines.append(current);
            current.clear();
            pending = false;
            // Skips the LF of a CR LF pair, which would otherwise add an empty line after each
            // line.
            if (c == u'\r' && i + 1 < text.size() && text.at(i + 1) == u'\n')
                ++i;
        } else {
            current += c;
            pending = true;
        }
    }
    // Text after the last break is a line of its own, but a final break adds none: "a" and "a"
    // with LF both give one line. So SetText undoes Text without growing the list.
    if (pending)
        lines.append(current);
}

void WriteUtf8BomFile(const QString &path, const QString &text)
{
    if (QString why; !ReplaceFileAtomically(path, QByteArray("\xEF\xBB\xBF") + text.toUtf8(), &why))
        throw std::runtime_error((path + QStringLiteral(": ") + why).toStdString());
}
