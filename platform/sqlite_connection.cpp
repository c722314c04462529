#include "platform/sqlite_connection.h"

#include <sqlite3.h>

namespace {

// Ends a prepared statement on every path.
struct StatementGuard
{
    sqlite3_stmt *stmt = nullptr;
    ~StatementGuard() { sqlite3_finalize(stmt); }
};

QString LastError(sqlite3 *db)
{
    return db ? QString::fromUtf8(sqlite3_errmsg(db)) : QStringLiteral("out of memory");
}

} // namespace

SqliteConnection::~SqliteConnection()
{
    Close();
}

bool SqliteConnection::Open(QString *error)
{
    if (db_)
        return true;
    const QByteArray name = fileName_.isEmpty() ? QByteArray(":memory:") : fileName_.toUtf8();
    sqlite3 *db = nullptr;
    const int rc = sqlite3_open_v2(name.constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        *error = LastError(db);
        sqlite3_close(db);
        return false;
    }
    db_ = db;
    return true;
}

void SqliteConnection::Close()
{
    if (db_) {
        sqlite3_close(db_);
        db_ = nullptr;
    }
}

bool SqliteConnection::Exec(const QString &sql, QString *error, const std::vector<std::pair<QString, QString>> &params)
{
    return Run(sql, params, nullptr, error);
}

bool SqliteConnection::QueryInt(const QString &sql, const std::vector<std::pair<QString, QString>> &params,
                                long long &value, QString *error)
{
    value = 0;
    return Run(sql, params, &value, error);
}

bool SqliteConnection::Run(const QString &sql, const std::vector<std::pair<QString, QString>> &params,
                           long long *firstInt, QString *error)
{
    if (!Open(error))
        return false;
    const QByteArray text = sql.toUtf8();
    StatementGuard guard;
    const char *tail = nullptr;
    if (sqlite3_prepare_v2(db_, text.constData(), static_cast<int>(text.size()) + 1, &guard.stmt, &tail) != SQLITE_OK) {
        *error = LastError(db_);
        return false;
    }
    if (!guard.stmt) {
        *error = QStringLiteral("no SQL statement");
        return false;
    }
    if (tail && *tail) {
        // Whatever follows must be blanks or comments only: prepare it and see that nothing is left.
        sqlite3_stmt *rest = nullptr;
        const char *restTail = nullptr;
        const int rc = sqlite3_prepare_v2(db_, tail, -1, &rest, &restTail);
        const bool more = rc != SQLITE_OK || rest != nullptr;
        sqlite3_finalize(rest);
        if (more) {
            *error = QStringLiteral("only one SQL statement may run at a time");
            return false;
        }
    }
    for (const auto &[name, value] : params) {
        const QByteArray key = (QStringLiteral(":") + name).toUtf8();
        const int index = sqlite3_bind_parameter_index(guard.stmt, key.constData());
        if (index == 0) {
            *error = QStringLiteral("no SQL parameter ") + name;
            return false;
        }
        const QByteArray bytes = value.toUtf8();
        if (sqlite3_bind_text(guard.stmt, index, bytes.constData(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT) !=
            SQLITE_OK) {
            *error = LastError(db_);
            return false;
        }
    }
    bool first = true;
    for (;;) {
        const int rc = sqlite3_step(guard.stmt);
        if (rc == SQLITE_DONE)
            return true;
        if (rc != SQLITE_ROW) {
            *error = LastError(db_);
            return false;
        }
        if (first && firstInt && sqlite3_column_count(guard.stmt) > 0)
            *firstInt = sqlite3_column_int64(guard.stmt, 0);
        first = false;
    }
}
