#pragma once

#include <QString>
#include <QStringList>

// The SQL script runner on the main window's MySQL connection: statements separated by
// "/*------------------------------*/" (30 "#" also separate), each with its token tags expanded, run
// one at a time; query rows drive control columns and store "tok_" columns as tokens. UI thread.

inline constexpr const char *kSqlStatementSeparator = "/*------------------------------*/";

// Runs the script; 0 when it ended normally, stopped, or the connection is closed; 1 after an error.
int ExecuteSQL(const QString &script);

// The statements of a script (number-sign runs turned into separators first); empty pieces kept.
QStringList SplitSqlScript(const QString &script);
