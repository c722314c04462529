#pragma once

#include <QString>

// What the program says to whoever started it, on standard error: every line in one form, "quorvel: " +
// the line in the user's words, and " (exit status N)" after the line the program ends with. The log
// keeps its own lines as they are, with the names of the program's functions and the browser's command
// ids; a user's line carries neither. Every line of the program's own on standard error is written here.

// `line` in the user's words: the function and class names that begin the log's error lines are left
// out (the password the archive refuses is said as the tools say it), and what names a command to the
// browser by its id says what did not answer. Anything else comes back as it is; quoted texts stay.
QString InUsersWords(const QString &line);

// `line` as the program ends with it: " (exit status N)" after it.
QString EndLine(const QString &line, int status);

// Writes "quorvel: " + InUsersWords(line) to standard error. Any thread.
void SayToUser(const QString &line);
// The line the program ends with: SayToUser(EndLine(line, status)).
void SayEndToUser(const QString &line, int status);
