/*
 * Opens a MySQL/MariaDB session from "Name=Value" lines and runs statements on it, copying each
 * result set into memory. SqlConnection owns the driver handle; SqlQuery borrows it anew for every
 * statement, so the connection must outlive the query object and be open when Exec is called. Open
 * ends by learning the session's sql_mode, which makes the status flags that BackslashEscapes
 * reads current from the start.
 */
#include "platform/sql_connection.h"

#include <mysql.h>

namespace {

// The handshake reports the session's status before the server runs its init_connect, which may change
// sql_mode (NO_BACKSLASH_ESCAPES decides how a quoted text is read), so until the next reply the status
// the connector holds may be wrong. Asking for the mode brings a reply with the status as it now
// stands; every later reply keeps it so. The mode read is checked against that status, so that a server
// that would not report the mode in its replies is not relied on.
bool LearnSessionMode(MYSQL *db, QString *error)
{
    static const char kAsk[] = "SELECT @@SESSION.sql_mode";
    if (mysql_real_query(db, kAsk, sizeof(kAsk) - 1) != 0) {
        *error = QStringLiteral("cannot read the session's sql_mode: ") + QString::fromUtf8(mysql_error(db));
        return false;
    }
    MYSQL_RES *result = mysql_store_result(db);
    MYSQL_ROW row = result ? mysql_fetch_row(result) : nullptr;
    const bool known = row != nullptr;
    // The mode is a comma-separated list, compared by whole names:
    // "ANSI_QUOTES,NO_BACKSLASH_ESCAPES" gives true, an empty list false.
    const bool withoutEscapes =
        known && row[0] && QByteArray(row[0]).split(',').contains(QByteArrayLiteral("NO_BACKSLASH_ESCAPES"));
    // `row` points into the result, so everything needed from it is worked out before this call.
    if (result)
        mysql_free_result(result);
    if (!known) {
        *error = QStringLiteral("the server did not say which sql_mode the session has");
        return false;
    }
    // A difference in either direction fails: a mode without its flag, or a flag without its mode.
    if (withoutEscapes != ((db->server_status & SERVER_STATUS_NO_BACKSLASH_ESCAPES) != 0)) {
        *error = QStringLiteral("the server does not report the session's sql_mode in its replies");
        return false;
    }
    return true;
}

} // namespace

SqlConnection::SqlConnection() = default;

SqlConnection::~SqlConnection() { Close(); }

QString SqlConnection::Param(const QString &name) const
{
    // The "=" belongs to the prefix, so asking for "User" does not match a "User_Name=" line. Only
    // the first "=" separates, so a value may contain more of them.
    const QString prefix = name + u'=';
    for (const QString &line : params_)
        if (line.startsWith(prefix, Qt::CaseInsensitive))
            return line.mid(prefix.size());
    return {};
}

void SqlConnection::SetParam(const QString &name, const QString &value)
{
    const QString prefix = name + u'=';
    // Replaces the first matching line, the same one Param finds; later duplicates stay but are
    // not consulted by Param.
    for (QString &line : params_) {
        if (line.startsWith(prefix, Qt::CaseInsensitive)) {
            line = name + u'=' + value;
            return;
        }
    }
    params_.append(name + u'=' + value);
}

bool SqlConnection::Open(QString *error)
{
    // Opening again drops the old session first, so a failed attempt leaves the object
    // disconnected.
    Close();
    QString host = Param(QStringLiteral("HostName")).trimmed();
    // Port 0 leaves the choice to the driver's default.
    unsigned port = 0;
    const qsizetype colon = host.lastIndexOf(u':');
    if (colon > 0 && !host.contains(u']')) {
        bool ok = false;
        const uint p = host.mid(colon + 1).toUInt(&ok);
        // Only 1 to 65535 counts as a port: "dbhost:3307" becomes host "dbhost" and port 3307,
        // while "dbhost:70000" stays whole as the host name.
        if (ok && p > 0 && p < 65536) {
            port = p;
            host.truncate(colon);
        }
    }
    MYSQL *db = mysql_init(nullptr);
    if (!db) {
        *error = QStringLiteral("out of memory");
        return false;
    }
    const unsigned connectTimeout = static_cast<unsigned>(connectTimeoutSeconds);
    const unsigned ioTimeout = static_cast<unsigned>(readWriteTimeoutSeconds);
    // These options act on the connection attempt and must be set before mysql_real_connect. The
    // driver reads the timeouts through pointers to unsigned int, hence the converted copies.
    mysql_options(db, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
    mysql_options(db, MYSQL_OPT_READ_TIMEOUT, &ioTimeout);
    mysql_options(db, MYSQL_OPT_WRITE_TIMEOUT, &ioTimeout);
    mysql_options(db, MYSQL_SET_CHARSET_NAME, characterSet.constData());
    const QByteArray h = host.toUtf8();
    const QByteArray user = Param(QStringLiteral("User_Name")).toUtf8();
    const QByteArray password = Param(QStringLiteral("Password")).toUtf8();
    const QByteArray database = Param(QStringLiteral("Database")).toUtf8();
    // A null database name opens the session without a default database.
    if (!mysql_real_connect(db, h.constData(), user.constData(), password.constData(),
                            database.isEmpty() ? nullptr : database.constData(), port, nullptr, 0)) {
        *error = QString::fromUtf8(mysql_error(db));
        // The error text lives in the handle, so it has been copied out before the handle is
        // freed.
        mysql_close(db);
        return false;
    }
    if (!LearnSessionMode(db, error)) {
        mysql_close(db);
        return false;
    }
    // Stored only after the mode is known, so Connected() does not report a session that failed
    // that check.
    db_ = db;
    return true;
}

void SqlConnection::Close()
{
    if (db_)
        mysql_close(db_);
    // Makes a second Close, such as the destructor's, do nothing.
    db_ = nullptr;
}

bool SqlConnection::BackslashEscapes() const
{
    return !db_ || (db_->server_status & SERVER_STATUS_NO_BACKSLASH_ESCAPES) == 0;
}

QString SqlConnection::ClientCharacterSet(QString *error)
{
    if (!db_) {
        *error = QStringLiteral("not connected");
        return QString();
    }
    static const char kAsk[] = "SELECT @@character_set_client";
    if (mysql_real_query(db_, kAsk, sizeof(kAsk) - 1) != 0) {
        *error = QString::fromUtf8(mysql_error(db_));
        return QString();
    }
    MYSQL_RES *result = mysql_store_result(db_);
    MYSQL_ROW row = result ? mysql_fetch_row(result) : nullptr;
    // No result, no row and a NULL value all end as an empty name, which is reported as an error
    // below.
    const QString name = row && row[0] ? QString::fromLatin1(row[0]).toLower() : QString();
    if (result)
        mysql_free_result(result);
    if (name.isEmpty())
        *error = QStringLiteral("the server did not say which character set it reads statements in");
    return name;
}

bool SqlCharsetKeepsAsciiBytes(const QString &name)
{
    static const char *const kSets[] = {// UTF-8
                                        "utf8mb4", "utf8mb3", "utf8",
                                        // EUC: both bytes of a character are 0xA1 or above (ujis: a third after 0x8F)
                                        "ujis", "eucjpms", "euckr", "gb2312",
                                        // one byte a character
                                        "armscii8", "ascii", "binary", "cp1250", "cp1251", "cp1256", "cp1257", "cp850",
                                        "cp852", "cp866", "dec8", "geostd8", "greek", "hebrew", "hp8", "keybcs2",
                                        "koi8r", "koi8u", "latin1", "latin2", "latin5", "latin7", "macce", "macroman",
                                        "swe7", "tis620"};
    // Whole names are compared, and an unlisted set yields false, the cautious answer for a caller
    // that relies on escaping.
    for (const char *set : kSets)
        if (name.compare(QLatin1String(set), Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

bool SqlQuery::Exec(const QString &sql, QString *error)
{
    // Cleared before the first check, so a failed Exec does not leave an earlier statement's rows
    // to be mistaken for its own.
    columns_.clear();
    rows_.clear();
    MYSQL *db = connection_.handle();
    if (!db) {
        *error = QStringLiteral("not connected");
        return false;
    }
    const QByteArray text = sql.toUtf8();
    if (mysql_real_query(db, text.constData(), static_cast<unsigned long>(text.size())) != 0) {
        *error = QString::fromUtf8(mysql_error(db));
        return false;
    }
    MYSQL_RES *result = mysql_store_result(db);
    if (!result) {
        // A null result is normal for a statement that returns no rows, such as an UPDATE, where
        // the field count is 0. A nonzero count means that a result set was due but could not be
        // fetched.
        if (mysql_field_count(db) != 0) {
            *error = QString::fromUtf8(mysql_error(db));
            return false;
        }
        return true;
    }
    const unsigned count = mysql_num_fields(result);
    const MYSQL_FIELD *fields = mysql_fetch_fields(result);
    for (unsigned i = 0; i < count; ++i)
        columns_.append(QString::fromUtf8(fields[i].name, static_cast<qsizetype>(fields[i].name_length)));
    while (MYSQL_ROW row = mysql_fetch_row(result)) {
        // The lengths belong to the row just fetched and must be asked for again each time. With
        // them a value containing a zero byte is kept whole.
        const unsigned long *lengths = mysql_fetch_lengths(result);
        std::vector<std::optional<QString>> values;
        values.reserve(count);
        for (unsigned i = 0; i < count; ++i) {
            // A null pointer is SQL NULL; an empty text has a valid pointer and length 0, so the
            // two stay distinct.
            if (row[i])
                values.emplace_back(QString::fromUtf8(row[i], static_cast<qsizetype>(lengths[i])));
            else
                values.emplace_back(std::nullopt);
        }
        rows_.push_back(std::move(values));
    }
    mysql_free_result(result);
    return true;
}
