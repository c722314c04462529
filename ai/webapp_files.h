#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

class SqliteConnection;

// Helpers of the web-app generator: image encoding, reply fields, table names and the template and
// menu files. Stateless; any thread (TableExists: the thread of its connection).

// The MIME type of an image by its extension (ASCII case ignored); "application/octet-stream" otherwise.
QString GuessImageMimeType(const QString &path);
// Standard Base64 with padding and no line breaks; empty for no bytes.
QString EncodeBase64(const QByteArray &bytes);
// The value of `key` in a JSON object text: a string's characters, another value as written; empty
// when the text is not an object or lacks the key.
QString GetJsonStringField(const QString &json, const QString &key);
// True when the name is not empty and made of 'a' to 'z' only.
bool IsValidTableName(const QString &name);
// True when the database has a table of that name (the name is bound, never spliced). False with
// `error` set when the query fails.
bool TableExists(SqliteConnection &connection, const QString &tableName, bool &exists, QString *error);

// The key filter of the table-name box: Backspace and 'a' to 'z' pass, every other character becomes 0.
QChar FilterTableNameKey(QChar key);

// A text file read as lines: the byte-order mark chooses the encoding (UTF-8, UTF-16 LE or BE), else
// UTF-8; writing back uses the same encoding and mark, and ends every line with CR LF.
struct TextLinesFile {
    enum class Encoding { Utf8, Utf16Le, Utf16Be };
    QStringList lines;
    Encoding encoding = Encoding::Utf8;
    bool bom = false;

    bool Load(const QString &path, QString *error);
    bool Save(const QString &path, QString *error) const;
    // Every line followed by CR LF.
    QString Text() const;
    // Replaces the lines with `text` split at CR LF, LF or CR (a final line break adds no line).
    void SetText(const QString &text);
};

// Writes the UTF-8 byte-order mark and the text; throws std::runtime_error naming the path on failure.
void WriteUtf8BomFile(const QString &path, const QString &text);
