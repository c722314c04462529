/*
 * Runs single SQL statements on an SQLite database that is opened on first use, optionally
 * confined to tables with a given prefix and to bounds on size and running time. Exec and QueryInt
 * both go through Run, which opens, prepares, binds and steps to the end. Confine may be called
 * before or after opening; if its rules cannot be applied, the database is closed. SQLite keeps
 * pointers to this object and to its prefix bytes, so both must stay in place while a confined
 * database is open.
 */
#include "platform/sqlite_connection.h"

#include "platform/sqlite_function_guard.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>

namespace {

// SQLite passes null for arguments an action does not use; null matches no name.
bool Named(const char *name, const char *what) { return name && std::strcmp(name, what) == 0; }

bool IsMainDatabase(const char *database) { return Named(database, "main"); }

// The tables SQLite itself writes while it creates a table (the schema, AUTOINCREMENT's counters).
bool IsSchemaTable(const char *table)
{
    return Named(table, "sqlite_master") || Named(table, "sqlite_schema") || Named(table, "sqlite_sequence");
}

// The authorizer of a confined database; `context` is its table prefix (UTF-8, NUL-terminated).
int ConfinedAuthorizer(void *context, int action, const char *arg1, const char *arg2, const char *database,
                       const char *)
{
    const char *prefix = static_cast<const char *>(context);
    // With the prefix "ab_", "ab_notes" is own and "notes" is not; the comparison is
    // case-sensitive.
    const auto own = [prefix](const char *table) {
        return table && std::strncmp(table, prefix, std::strlen(prefix)) == 0;
    };
    switch (action) {
    case SQLITE_SELECT:
    case SQLITE_RECURSIVE:
        return SQLITE_OK;
    case SQLITE_FUNCTION:
        // For a function call the name comes in the second argument, not the first.
        return Named(arg2, "load_extension") ? SQLITE_DENY : SQLITE_OK;
    case SQLITE_READ:
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
        // The database must be "main" as well, so a temporary table is refused even if its name
        // has the prefix.
        return IsMainDatabase(database) && (own(arg1) || IsSchemaTable(arg1)) ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_CREATE_TABLE:
        return IsMainDatabase(database) && (own(arg1) || Named(arg1, "sqlite_sequence")) ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_CREATE_INDEX: // also the automatic index of a UNIQUE column
        // Here the first argument is the index name and the second its table; the table decides.
        return IsMainDatabase(database) && own(arg2) ? SQLITE_OK : SQLITE_DENY;
    default:
        return SQLITE_DENY;
    }
}

// Ends a prepared statement on every path.
struct StatementGuard {
    sqlite3_stmt *stmt = nullptr;
    // Finalizing null does nothing, so the guard also suits a failed prepare. A statement left
    // alive would make sqlite3_close fail as busy.
    ~StatementGuard() { sqlite3_finalize(stmt); }
};

QString LastError(sqlite3 *db) { return db ? QString::fromUtf8(sqlite3_errmsg(db)) : QStringLiteral("out of memory"); }

} // namespace

SqliteConnection::~SqliteConnection() { Close(); }

bool SqliteConnection::Open(QString *error)
{
    if (db_)
        return true;
    const QByteArray name = fileName_.isEmpty() ? QByteArray(":memory:") : fileName_.toUtf8();
    sqlite3 *db = nullptr;
    const int rc = sqlite3_open_v2(name.constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        *error = LastError(db);
        // SQLite usually returns a handle even when opening fails; it holds the message and still
        // has to be closed.
        sqlite3_close(db);
        return false;
    }
    // Set before confinement because ApplyConfinement works on db_; on failure Close takes it
    // back.
    db_ = db;
    if (confined_ && !ApplyConfinement(error)) {
        Close();
        return false;
    }
    return true;
}

bool SqliteConnection::Confine(const QString &tablePrefix, QString *error)
{
    confined_ = true;
    // An authorizer already installed still points at the old prefix bytes, so no statement may
    // run until ApplyConfinement has replaced it.
    tablePrefix_ = tablePrefix.toUtf8();
    if (db_ && !ApplyConfinement(error)) {
        Close(); // never leave an open database without its rules
        return false;
    }
    return true;
}

int SqliteConnection::CheckDeadline(void *connection)
{
    auto *self = static_cast<SqliteConnection *>(connection);
    if (std::chrono::steady_clock::now() < self->deadline_)
        return 0;
    self->timedOut_ = true;
    return 1; // the statement ends with SQLITE_INTERRUPT
}

bool SqliteConnection::ApplyConfinement(QString *error)
{
    sqlite3_set_authorizer(db_, nullptr, nullptr); // set again below, after our own pragma
    sqlite3_limit(db_, SQLITE_LIMIT_ATTACHED, 0);
    sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, kConfinedValueBytes);
    sqlite3_limit(db_, SQLITE_LIMIT_SQL_LENGTH, kConfinedValueBytes);
    // Set before the authorizer, which refuses every pragma; the page size of a new database stays.
    int pageSize = 0;
    {
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_prepare_v2(db_, "PRAGMA page_size", -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW)
            pageSize = sqlite3_column_int(stmt, 0);
        sqlite3_finalize(stmt);
    }
    // The byte bound becomes a page count: 64 MB in pages of 4096 bytes would be 16384 pages. The
    // minimum of 512, SQLite's smallest page, avoids dividing by zero when the size could not be
    // read; that case then fails below.
    const QByteArray maxPages =
        "PRAGMA max_page_count = " + QByteArray::number(kConfinedDatabaseBytes / std::max(pageSize, 512));
    sqlite3_progress_handler(db_, 1000, &SqliteConnection::CheckDeadline, this);
    int applied = 0;
    // The chain stops at the first step that fails. `applied` receives the setting now in force,
    // so a switch that was accepted without taking effect is noticed where it is compared. A limit
    // of -1 changes nothing and returns the current value, which confirms that no database can be
    // attached.
    const bool ok = pageSize > 0 && sqlite3_exec(db_, maxPages.constData(), nullptr, nullptr, nullptr) == SQLITE_OK &&
        sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, &applied) == SQLITE_OK && applied == 1 &&
        sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, &applied) == SQLITE_OK && applied == 0 &&
        sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, &applied) == SQLITE_OK &&
        sqlite3_enable_load_extension(db_, 0) == SQLITE_OK &&
        GuardSqliteFunctions(db_, kConfinedValueBytes, kConfinedPairWork) &&
        sqlite3_set_authorizer(db_, ConfinedAuthorizer, tablePrefix_.data()) == SQLITE_OK &&
        sqlite3_limit(db_, SQLITE_LIMIT_ATTACHED, -1) == 0;
    if (!ok)
        *error = QStringLiteral("cannot confine the database: ") + LastError(db_);
    return ok;
}

QString SqliteConnection::StatementError() const
{
    const int code = sqlite3_errcode(db_);
    // Both conditions are needed, since an interrupt can have a cause other than the deadline.
    if (timedOut_ && code == SQLITE_INTERRUPT)
        return QStringLiteral("the statement ran longer than %1 seconds and was stopped")
            .arg(kConfinedStatementTime.count());
    const QString text = LastError(db_);
    if (!confined_)
        return text;
    if (code == SQLITE_TOOBIG)
        return text + QStringLiteral(" (a value may hold at most %1 bytes)").arg(kConfinedValueBytes);
    // Shifting by 20 turns bytes into whole megabytes: 67108864 becomes 64.
    if (code == SQLITE_FULL)
        return text + QStringLiteral(" (the database may hold at most %1 MB)").arg(kConfinedDatabaseBytes >> 20);
    return text;
}

void SqliteConnection::Close()
{
    if (db_) {
        sqlite3_close(db_);
        // The next Run opens the database afresh and, as confined_ is kept, applies the rules
        // again. An in-memory database starts empty then.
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
    // 0 also stands for a query without rows or with NULL in its first column, so the caller
    // cannot tell these from a stored 0.
    value = 0;
    return Run(sql, params, &value, error);
}

bool SqliteConnection::Run(const QString &sql, const std::vector<std::pair<QString, QString>> &params,
                           long long *firstInt, QString *error)
{
    if (!Open(error))
        return false;
    // Each statement gets its full time anew. Only a confined connection has the progress handler
    // that checks it.
    deadline_ = std::chrono::steady_clock::now() + kConfinedStatementTime;
    timedOut_ = false;
    const QByteArray text = sql.toUtf8();
    StatementGuard guard;
    const char *tail = nullptr;
    // The length includes the terminating zero that QByteArray keeps, which spares SQLite a copy
    // of the text.
    if (sqlite3_prepare_v2(db_, text.constData(), static_cast<int>(text.size()) + 1, &guard.stmt, &tail) != SQLITE_OK) {
        *error = StatementError();
        return false;
    }
    // Blank or comment-only text prepares successfully but yields no statement.
    if (!guard.stmt) {
        *error = QStringLiteral("no SQL statement");
        return false;
    }
    if (tail && *tail) {
        // Whatever follows must be blanks or comments only: prepare it and see that nothing is left.
        sqlite3_stmt *rest = nullptr;
        const char *restTail = nullptr;
        const int rc = sqlite3_prepare_v2(db_, tail, -1, &rest, &restTail);
        // "SELECT 1; -- note" leaves only a comment and passes; "SELECT 1; SELECT 2" yields a
        // second statement and is refused, as is a tail that does not parse. Nothing has been
        // stepped yet, so a refusal has changed no data.
        const bool more = rc != SQLITE_OK || rest != nullptr;
        sqlite3_finalize(rest);
        if (more) {
            *error = QStringLiteral("only one SQL statement may run at a time");
            return false;
        }
    }
    for (const auto &[name, value] : params) {
        // SQLite counts the colon as part of the parameter's name. Indexes start at 1, and 0 means
        // that the statement has no such parameter.
        const QByteArray key = (QStringLiteral(":") + name).toUtf8();
        const int index = sqlite3_bind_parameter_index(guard.stmt, key.constData());
        if (index == 0) {
            *error = QStringLiteral("no SQL parameter ") + name;
            return false;
        }
        const QByteArray bytes = value.toUtf8();
        // SQLITE_TRANSIENT makes SQLite copy the text, because `bytes` is gone after this pass of
        // the loop.
        if (sqlite3_bind_text(guard.stmt, index, bytes.constData(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT) !=
            SQLITE_OK) {
            *error = LastError(db_);
            return false;
        }
    }
    bool first = true;
    // Steps through every row even when only the first is wanted, so an error in a later row still
    // fails the call.
    for (;;) {
        const int rc = sqlite3_step(guard.stmt);
        if (rc == SQLITE_DONE)
            return true;
        if (rc != SQLITE_ROW) {
            *error = StatementError();
            return false;
        }
        if (first && firstInt && sqlite3_column_count(guard.stmt) > 0)
            *firstInt = sqlite3_column_int64(guard.stmt, 0);
        first = false;
    }
}
