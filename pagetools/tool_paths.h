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
