#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

struct st_mysql;

// A MySQL/MariaDB connection over MariaDB Connector/C with named parameters in "Name=Value" lines, as
// the database component of the main window keeps them: HostName (optionally "host:port"), Database,
// User_Name, Password. Every network wait is bounded. One thread at a time (the UI thread).
class SqlConnection
{
public:
    SqlConnection();
    ~SqlConnection();
    SqlConnection(const SqlConnection &) = delete;
    SqlConnection &operator=(const SqlConnection &) = delete;

    // The parameter lines; a value is replaced by name (case-insensitive) or appended.
    QStringList &Params() { return params_; }
    QString Param(const QString &name) const;
    void SetParam(const QString &name, const QString &value);

    int connectTimeoutSeconds = 10;
    int readWriteTimeoutSeconds = 60;
    // The character set the connection asks for when it opens (the program's text is UTF-8).
    QByteArray characterSet = QByteArrayLiteral("utf8mb4");

    // Connects with the current parameters and learns the session's sql_mode; false with `error`
    // holding the driver's message.
    bool Open(QString *error);
    void Close();
    bool Connected() const { return db_ != nullptr; }

    // Whether the server reads a backslash in a quoted text as an escape (it does unless the session's
    // sql_mode holds NO_BACKSLASH_ESCAPES); as of the last reply, and Open ends with a reply that tells
    // the mode the session has after the server's own statements at login. True when not connected.
    bool BackslashEscapes() const;

    // The character set the server reads this session's statements in (character_set_client), asked of
    // the server now: a statement of the session may have changed it in ways no reply reports (see
    // SqlCharsetKeepsAsciiBytes). Empty, with `error` set, when it cannot be asked.
    QString ClientCharacterSet(QString *error);

    st_mysql *handle() const { return db_; }

private:
    QStringList params_;
    st_mysql *db_ = nullptr;
};

// True when a server reading a statement in character set `name` takes every byte below 0x80 as that
// ASCII character whatever came before it: UTF-8, the single-byte sets and the EUC sets, whose
// characters are made of bytes of 0x80 and above only. Not so in big5, cp932, gbk, gb18030 and sjis
// (nor in a set this list does not know), where the byte of an escaping backslash or a backquote can be
// the second half of a character.
bool SqlCharsetKeepsAsciiBytes(const QString &name);

// One statement and its result rows (text values; a NULL is an empty optional).
class SqlQuery
{
public:
    explicit SqlQuery(SqlConnection &connection) : connection_(connection) {}

    // Runs one statement; false with `error` set on failure. Rows of a result set are kept.
    bool Exec(const QString &sql, QString *error);

    const QStringList &Columns() const { return columns_; }
    const std::vector<std::vector<std::optional<QString>>> &Rows() const { return rows_; }

private:
    SqlConnection &connection_;
    QStringList columns_;
    std::vector<std::vector<std::optional<QString>>> rows_;
};
