#include "platform/sqlite_function_guard.h"

#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace {

// What keeps one guarded function's calls short.
enum class Bound {
    PrintfFields, // no width or precision beyond the value length limit
    ArgumentPair, // the first two arguments' lengths multiplied within the pair bound
};

struct GuardedFunction {
    const char *name;
    int argc; // -1: any number
    Bound bound;
    bool json = false; // its result is JSON, which the JSON functions take as such (a subtype)
};

// The subtype SQLite's JSON functions give their results and look for in their arguments.
constexpr unsigned kJsonSubtype = 'J';

// The built-in functions that are guarded, by name and argument count.
constexpr GuardedFunction kGuarded[] = {
    {"printf", -1, Bound::PrintfFields},
    {"format", -1, Bound::PrintfFields},
    {"instr", 2, Bound::ArgumentPair},
    {"replace", 3, Bound::ArgumentPair},
    {"trim", 2, Bound::ArgumentPair},
    {"ltrim", 2, Bound::ArgumentPair},
    {"rtrim", 2, Bound::ArgumentPair},
    {"like", 2, Bound::ArgumentPair},
    {"like", 3, Bound::ArgumentPair},
    {"glob", 2, Bound::ArgumentPair},
    {"json_patch", 2, Bound::ArgumentPair, true},
};

// The largest width or precision the format asks for, a "*" taking its value from the arguments in
// the order the built-in printf takes them.
long long LargestField(int argc, sqlite3_value **argv)
{
    const unsigned char *f = argc > 0 ? sqlite3_value_text(argv[0]) : nullptr;
    if (!f)
        return 0;
    int next = 1;
    long long largest = 0;
    const auto fromArgument = [&] {
        const long long value = next < argc ? sqlite3_value_int64(argv[next]) : 0;
        ++next;
        return value == LLONG_MIN ? LLONG_MAX : std::abs(value);
    };
    const auto number = [&f] {
        long long value = 0;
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
        if (*f != '%' && *f != 'n')
            ++next; // the conversion's own value
        ++f;
    }
    return largest;
}

// The bytes a function works through for one argument: a text or blob as it is stored, a number as the
// text it becomes (at most a few dozen bytes).
long long ArgumentLength(sqlite3_value *value)
{
    switch (sqlite3_value_type(value)) {
    case SQLITE_TEXT:
    case SQLITE_BLOB:
        return sqlite3_value_bytes(value);
    case SQLITE_NULL:
        return 0;
    default:
        return 32;
    }
}

// The bounds, and SQLite's own functions on a private database, shared by every guard of one database.
class BuiltinFunctions
{
public:
    BuiltinFunctions(int maxBytes, std::int64_t maxPairWork) : maxBytes_(maxBytes), maxPairWork_(maxPairWork) {}
    ~BuiltinFunctions()
    {
        for (const auto &[key, stmt] : statements_)
            sqlite3_finalize(stmt);
        sqlite3_close(helper_);
    }
    BuiltinFunctions(const BuiltinFunctions &) = delete;
    BuiltinFunctions &operator=(const BuiltinFunctions &) = delete;

    bool Open()
    {
        if (sqlite3_open_v2(":memory:", &helper_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
            return false;
        sqlite3_limit(helper_, SQLITE_LIMIT_LENGTH, maxBytes_);
        return true;
    }

    void Call(sqlite3_context *context, const GuardedFunction &function, int argc, sqlite3_value **argv)
    {
        const std::string refusal = Refusal(function, argc, argv);
        if (!refusal.empty()) {
            sqlite3_result_error(context, refusal.c_str(), -1);
            return;
        }
        sqlite3_stmt *stmt = StatementFor(function.name, argc);
        if (!stmt) {
            sqlite3_result_error(context, sqlite3_errmsg(helper_), -1);
            return;
        }
        for (int i = 0; i < argc; ++i)
            sqlite3_bind_value(stmt, i + 1, argv[i]);
        if (sqlite3_step(stmt) != SQLITE_ROW) {
            if (sqlite3_errcode(helper_) == SQLITE_TOOBIG)
                sqlite3_result_error_toobig(context);
            else
                sqlite3_result_error(context, sqlite3_errmsg(helper_), -1);
        } else if (function.bound == Bound::PrintfFields && sqlite3_column_type(stmt, 0) == SQLITE_NULL && argc > 0 &&
                   sqlite3_value_type(argv[0]) != SQLITE_NULL) {
            sqlite3_result_error_toobig(context); // the built-in printf cut it
        } else {
            // Whether a result column keeps the subtype the function gave it is not the same in every
            // SQLite version: it is given again.
            sqlite3_result_value(context, sqlite3_column_value(stmt, 0));
            if (function.json && sqlite3_column_type(stmt, 0) == SQLITE_TEXT)
                sqlite3_result_subtype(context, kJsonSubtype);
        }
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
    }

private:
    // Why the call may not run; empty when it may.
    std::string Refusal(const GuardedFunction &function, int argc, sqlite3_value **argv) const
    {
        const std::string name = function.name;
        if (function.bound == Bound::PrintfFields) {
            const long long largest = LargestField(argc, argv);
            if (largest <= maxBytes_)
                return {};
            return name + ": a width or precision of " + std::to_string(largest) + " is more than a value may hold (" +
                std::to_string(maxBytes_) + " bytes)";
        }
        if (argc < 2)
            return {};
        const long long first = ArgumentLength(argv[0]);
        const long long second = ArgumentLength(argv[1]);
        // Both are at most a value's length (an int), so the product fits.
        if (first * second <= maxPairWork_)
            return {};
        return name + ": arguments of " + std::to_string(first) + " and " + std::to_string(second) +
            " bytes are too long to compare in one call (their lengths multiplied may be at most " +
            std::to_string(maxPairWork_) + ")";
    }

    sqlite3_stmt *StatementFor(const char *name, int argc)
    {
        const auto key = std::make_pair(std::string(name), argc);
        auto it = statements_.find(key);
        if (it != statements_.end())
            return it->second;
        std::string sql = "SELECT " + key.first + "(";
        for (int i = 1; i <= argc; ++i)
            sql += (i > 1 ? ",?" : "?") + std::to_string(i);
        sql += ")";
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_prepare_v2(helper_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
            return nullptr;
        statements_.emplace(key, stmt);
        return stmt;
    }

    int maxBytes_;
    std::int64_t maxPairWork_;
    sqlite3 *helper_ = nullptr;
    std::map<std::pair<std::string, int>, sqlite3_stmt *> statements_;
};

// One guarded function of one database; SQLite owns it and ends it with the function.
struct Guard {
    std::shared_ptr<BuiltinFunctions> builtins;
    const GuardedFunction *function;
};

void CallGuard(sqlite3_context *context, int argc, sqlite3_value **argv)
{
    const auto *guard = static_cast<const Guard *>(sqlite3_user_data(context));
    guard->builtins->Call(context, *guard->function, argc, argv);
}

void DestroyGuard(void *guard) { delete static_cast<Guard *>(guard); }

} // namespace

bool GuardSqliteFunctions(sqlite3 *db, int maxBytes, std::int64_t maxPairWork)
{
    auto builtins = std::make_shared<BuiltinFunctions>(maxBytes, maxPairWork);
    if (!builtins->Open())
        return false;
    constexpr int kFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
#ifdef SQLITE_RESULT_SUBTYPE
    constexpr int kSubtypeFlags = SQLITE_RESULT_SUBTYPE; // SQLite 3.45 on: asked of whoever sets one
#else
    constexpr int kSubtypeFlags = 0;
#endif
    for (const GuardedFunction &function : kGuarded) {
        auto guard = std::make_unique<Guard>(Guard{builtins, &function});
        const int flags = kFlags | (function.json ? kSubtypeFlags : 0);
        // SQLite owns the guard from here, also when the call fails (it then ends it at once).
        if (sqlite3_create_function_v2(db, function.name, function.argc, flags, guard.release(), CallGuard, nullptr,
                                       nullptr, DestroyGuard) != SQLITE_OK)
            return false;
    }
    return true;
}
