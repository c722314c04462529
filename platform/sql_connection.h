#pragma once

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

    // Connects with the current parameters; false with `error` holding the driver's message.
    bool Open(QString *error);
    void Close();
    bool Connected() const { return db_ != nullptr; }

    // Whether the server reads a backslash in a quoted text as an escape (it does unless the session's
    // sql_mode holds NO_BACKSLASH_ESCAPES); as of the last reply. True when not connected.
    bool BackslashEscapes() const;

    st_mysql *handle() const { return db_; }

private:
    QStringList params_;
    st_mysql *db_ = nullptr;
};

// One statement and its result rows (text values; a NULL is an empty optional).
class SqlQuery
{
public:
    explicit SqlQuery(SqlConnection &connection) : connection_(connection) {}

    // Runs one statement; false with `error` set on failure. Rows of a result set are kept.
    bool Exec(const QString &sql, QString *error);

    const QStringList &Columns() const { return columns_; }
    const std::vector<std::vector<std::optional<QString>>> &Rows() const { return rows_; }
    quint64 AffectedRows() const { return affected_; }

private:
    SqlConnection &connection_;
    QStringList columns_;
    std::vector<std::vector<std::optional<QString>>> rows_;
    quint64 affected_ = 0;
};
