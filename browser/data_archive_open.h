#pragma once

#include <QString>

// The opening of the program's own archive when the embedded browser has been created. UI thread.

// The archive password: [Archive] Password of the settings file `iniPath` when that key is present,
// else the decimal text of this build's archive number.
QString DataArchivePassword(const QString &iniPath);

// Opens g_DataArchive from the executable `exePath` (read-only, in memory) unless it is open already.
// Logs "Data archive opened: " + path and returns an empty text; or logs
// "EdgeBrowser1CreateWebViewCompleted Error: " + the reason and then the line that tells the user that
// the built-in pages are missing, leaves g_DataArchive null and returns that line, for whoever started
// the program. The password never reaches the log.
QString OpenProgramArchive(const QString &exePath, const QString &iniPath);

// The line that tells the user the built-in pages are missing: no archive that opens stands behind the
// executable `exePath` (a stripped program has lost it), for `reason`.
QString MissingPagesLine(const QString &exePath, const QString &reason);
