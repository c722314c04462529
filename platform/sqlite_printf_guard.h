#pragma once

struct sqlite3;

// SQLite's printf (also called format) spends time in proportion to the widths and precisions its
// format asks for before it sees that the result may not be that long (printf('%.*c', 900000000, 'x')
// takes seconds inside one call, where no time limit can stop it), and a result past the length limit
// comes back as NULL with no error. On `db` this replaces both names with a printf that refuses a
// width or precision of more than `maxBytes` with an error, lets the built-in printf (on a private
// database with the same length limit) do the rest, and turns a result cut to NULL into an error.
// False when it cannot be set up. The caller's thread, as for `db`.
bool GuardSqlitePrintf(sqlite3 *db, int maxBytes);
