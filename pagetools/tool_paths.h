#pragma once

#include <QString>

// Path rules shared by the page tools. Paths may come with "\" separators (scripts, pages); they are
// turned into native ones first.

// True when the text holds a character that the tools refuse in a path: a control code or one of " < > |.
bool HasForbiddenPathChar(const QString &path);

// Everything up to and including the last "/", empty when there is none.
QString PathFolderPart(const QString &path);

// The out folder beside the executable, created with its parents when missing; no trailing "/".
QString EnsureOutFolder();

// Where a file that a page or a script asks the tools to write goes (a capture, a download, a PDF's text):
// a relative path is taken from out/ in the program folder, whatever folder the program was started from
// (a bare name lands in out/, "sub/a.pdf" in out/sub/, "../output/a.pdf" in output/); an absolute one
// stands as it is written. The path, "\" turned into "/" and "." and ".." worked out. Empty, with
// `refusal` set, for a path that holds a character paths may not contain, and for a relative one that
// leads out of the program folder ("../../a.pdf"). Makes no folder. One rule for every tool, so that no
// tool writes into the current folder (under cron the home folder, under a service manager "/").
QString ResolveOutputPath(const QString &given, QString *refusal);

// The refusal of ResolveOutputPath for a path with a character that paths may not contain.
inline constexpr const char *kForbiddenPathCharRefusal = "the path holds a character that paths may not contain";
