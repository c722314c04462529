#pragma once

#include <cstdint>

struct sqlite3;

// A statement's time limit works through SQLite's progress handler, which is not called inside one
// function call, and some built-in functions spend time in one call that grows far faster than their
// arguments:
// - printf (also called format) spends time in proportion to the widths and precisions its format asks
//   for before it sees that the result may not be that long (printf('%.*c', 900000000, 'x') takes
//   seconds), and a result past the length limit comes back as NULL with no error;
// - instr, replace, trim, ltrim, rtrim (with the characters to trim), like (the LIKE operator, also with
//   ESCAPE), glob and json_patch compare one argument with every position of the other, so that two
//   long arguments take minutes ("%aaa…ab" as a LIKE pattern over a megabyte).
// On `db` this replaces each of them with a guard that refuses, with an error naming the function, a
// printf width or precision of more than `maxBytes` and a pair of arguments whose lengths multiplied
// are more than `maxPairWork`, lets the built-in function (on a private database with the same length
// limit) do the rest, and turns a printf result cut to NULL into an error. False when it cannot be set
// up. The caller's thread, as for `db`.
bool GuardSqliteFunctions(sqlite3 *db, int maxBytes, std::int64_t maxPairWork);
