/*
 * Puts a width check in front of SQLite's own printf. GuardSqlitePrintf opens a PrintfGuard and
 * registers it on the caller's database under both names, with CallGuard as the entry point that
 * finds the object through the function's user data. Each call first scans the format for its
 * largest width or precision, then passes the arguments to a prepared statement on a private
 * in-memory database, where the name still means the built-in, and copies the result back. The
 * prepared statements are kept in the guard and reused from call to call.
 */
#include "platform/sqlite_printf_guard.h"

#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

namespace {

class PrintfGuard
{
public:
    explicit PrintfGuard(int maxBytes) : maxBytes_(maxBytes) {}
    ~PrintfGuard()
    {
        // Statements go before the connection: sqlite3_close refuses to close one that still has
        // unfinalized statements.
        for (const auto &[count, stmt] : statements_)
            sqlite3_finalize(stmt);
        sqlite3_close(helper_);
    }
    PrintfGuard(const PrintfGuard &) = delete;
    PrintfGuard &operator=(const PrintfGuard &) = delete;

    bool Open()
    {
        if (sqlite3_open_v2(":memory:", &helper_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
            return false;
        // Makes the built-in give NULL for a longer result, which Call then reports as too big.
        sqlite3_limit(helper_, SQLITE_LIMIT_LENGTH, maxBytes_);
        return true;
    }

    void Call(sqlite3_context *context, int argc, sqlite3_value **argv)
    {
        // Has to come before the step, because the built-in spends its time inside a single call.
        const long long largest = LargestField(argc, argv);
        if (largest > maxBytes_) {
            const std::string text = "printf: a width or precision of " + std::to_string(largest) +
                " is more than a value may hold (" + std::to_string(maxBytes_) + " bytes)";
            sqlite3_result_error(context, text.c_str(), -1);
            return;
        }
        sqlite3_stmt *stmt = StatementFor(argc);
        if (!stmt) {
            sqlite3_result_error(context, sqlite3_errmsg(helper_), -1);
            return;
        }
        // Parameters count from 1, so the format in argv[0] becomes ?1.
        for (int i = 0; i < argc; ++i)
            sqlite3_bind_value(stmt, i + 1, argv[i]);
        if (sqlite3_step(stmt) != SQLITE_ROW) {
            // A NULL format, or no arguments, gives NULL by right; NULL from a format that is not
            // NULL means the result went past the limit.
            sqlite3_result_error(context, sqlite3_errmsg(helper_), -1);
        } else if (sqlite3_column_type(stmt, 0) == SQLITE_NULL && argc > 0 &&
                   sqlite3_value_type(argv[0]) != SQLITE_NULL) {
            sqlite3_result_error_toobig(context); // the built-in one cut it
        } else {
            sqlite3_result_value(context, sqlite3_column_value(stmt, 0));
        }
        // Only after the result is copied out, since a reset invalidates the column value. The
        // statement stays cached, and clearing lets go of this call's arguments.
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
    }

private:
    // The largest width or precision the format asks for, a "*" taking its value from the arguments in
    // the order the built-in printf takes them.
    static long long LargestField(int argc, sqlite3_value **argv)
    {
        const unsigned char *f = argc > 0 ? sqlite3_value_text(argv[0]) : nullptr;
        if (!f)
            return 0;
        int next = 1;
        long long largest = 0;
        const auto fromArgument = [&] {
            const long long value = next < argc ? sqlite3_value_int64(argv[next]) : 0;
            ++next;
            // A negative "*" counts by its size, so -900 asks for 900. LLONG_MIN has no positive
            // counterpart and std::abs would overflow on it.
            return value == LLONG_MIN ? LLONG_MAX : std::abs(value);
        };
        const auto number = [&f] {
            long long value = 0;
            // The cap keeps the next value * 10 + 9 within a long long however many digits follow,
            // and the loop still consumes them all.
            for (; *f >= '0' && *f <= '9'; ++f)
                value = std::min(value * 10 + (*f - '0'), LLONG_MAX / 16);
            return value;
        };
        // A width or precision: "*" takes the next argument, else the digits written.
        const auto field = [&] {
            if (*f != '*')
                return number();
            ++f;
            return fromArgument();
        };
        while (*f) {
            if (*f++ != '%')
                continue;
            // The test of *f is needed: strchr also finds the terminating zero, so without it the
            // scan would run past the end of the format.
            while (*f && std::strchr("-+ 0#!,", *f))
                ++f;
            largest = std::max(largest, field()); // the width
            if (*f == '.') {
                ++f;
                largest = std::max(largest, field()); // the precision
            }
            while (*f == 'l')
                ++f;
            if (!*f)
                break;
            // Keeps `next` in step for a later "*": in '%d%*d' the %d uses argv[1], so the star
            // reads argv[2]. %% and %n use no argument.
            if (*f != '%' && *f != 'n')
                ++next; // the conversion's own value
            ++f;
        }
        return largest;
    }

    // One statement for each argument count, prepared at its first use: two arguments give SELECT
    // printf(?1,?2).
    sqlite3_stmt *StatementFor(int argc)
    {
        auto it = statements_.find(argc);
        if (it != statements_.end())
            return it->second;
        std::string sql = "SELECT printf(";
        for (int i = 1; i <= argc; ++i)
            sql += (i > 1 ? ",?" : "?") + std::to_string(i);
        sql += ")";
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_prepare_v2(helper_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
            return nullptr;
        statements_.emplace(argc, stmt);
        return stmt;
    }

    int maxBytes_;
    sqlite3 *helper_ = nullptr;
    std::map<int, sqlite3_stmt *> statements_;
};

void CallGuard(sqlite3_context *context, int argc, sqlite3_value **argv)
{
    static_cast<PrintfGuard *>(sqlite3_user_data(context))->Call(context, argc, argv);
}

void DestroyGuard(void *guard) { delete static_cast<PrintfGuard *>(guard); }

} // namespace

bool GuardSqlitePrintf(sqlite3 *db, int maxBytes)
{
    auto guard = std::make_unique<PrintfGuard>(maxBytes);
    if (!guard->Open())
        return false;
    constexpr int kFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
    // "format" goes first, without a destructor: "printf" owns the guard, and both go with `db`.
    if (sqlite3_create_function_v2(db, "format", -1, kFlags, guard.get(), CallGuard, nullptr, nullptr, nullptr) !=
        SQLITE_OK)
        return false;
    // From here SQLite owns the guard, also when the call fails (it then runs the destructor at once).
    return sqlite3_create_function_v2(db, "printf", -1, kFlags, guard.release(), CallGuard, nullptr, nullptr,
                                      DestroyGuard) == SQLITE_OK;
}
