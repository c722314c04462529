#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

struct sqlite3;

// A SQLite 3 database that opens itself on first use. Without a file name it is a private in-memory
// database that lasts as long as the object. One thread at a time (the UI thread).
class SqliteConnection
{
public:
    explicit SqliteConnection(QString fileName = QString()) : fileName_(std::move(fileName)) {}
    ~SqliteConnection();
    SqliteConnection(const SqliteConnection &) = delete;
    SqliteConnection &operator=(const SqliteConnection &) = delete;

    // From now on (and for a database opened later) the database only serves SQL it cannot trust: no
    // attached databases (so no VACUUM INTO either), no extensions, defensive mode, and an authorizer
    // that lets statements read the schema and create, fill and read tables whose names begin with
    // `tablePrefix` in the main database, nothing else. Each statement is also bounded, since it runs on
    // the UI thread: kConfinedStatementTime, values (strings, blobs, rows) of kConfinedValueBytes, also
    // what printf is asked to make, two arguments that one call of instr, replace, trim, like, glob or
    // json_patch compares whose lengths multiplied are at most kConfinedPairWork (the time limit cannot
    // stop a call; platform/sqlite_function_guard.h), and a database of kConfinedDatabaseBytes; a
    // statement past a bound fails with a message naming it.
    // False with `error` set when a rule cannot be set.
    bool Confine(const QString &tablePrefix, QString *error);

    static constexpr std::chrono::seconds kConfinedStatementTime{5};
    static constexpr int kConfinedValueBytes = 1 << 20;
    static constexpr std::int64_t kConfinedDatabaseBytes = std::int64_t{64} << 20;
    // A megabyte against 128 bytes: well under a second for the slowest of them (trim).
    static constexpr std::int64_t kConfinedPairWork = std::int64_t{1} << 27;

    bool Open(QString *error);
    void Close();
    bool Connected() const { return db_ != nullptr; }

    // Runs exactly one statement, with named text parameters (":name" -> value). Text after the first
    // statement other than blanks and comments is refused, so a returned script cannot smuggle a
    // second command in. Rows are read and dropped.
    bool Exec(const QString &sql, QString *error, const std::vector<std::pair<QString, QString>> &params = {});

    // Runs one statement with named text parameters and gives the first column of its first row as an
    // integer (0 when there is no row).
    bool QueryInt(const QString &sql, const std::vector<std::pair<QString, QString>> &params, long long &value,
                  QString *error);

private:
    bool Run(const QString &sql, const std::vector<std::pair<QString, QString>> &params, long long *firstInt,
             QString *error);

    bool ApplyConfinement(QString *error);
    static int CheckDeadline(void *connection);
    // The failure of the statement just run, saying which bound stopped it.
    QString StatementError() const;

    QString fileName_;
    sqlite3 *db_ = nullptr;
    bool confined_ = false;
    QByteArray tablePrefix_;                         // UTF-8, what the authorizer compares against
    std::chrono::steady_clock::time_point deadline_; // of the statement running in a confined database
    bool timedOut_ = false;
};
