#pragma once

#include <QString>

// The opening of the program's own archive when the embedded browser has been created. UI thread.

// The archive password: [Archive] Password of the settings file `iniPath` when that key is present,
// else the decimal text of this build's archive number.
QString DataArchivePassword(const QString &iniPath);

// Opens g_DataArchive from the executable `exePath` (read-only, in memory) unless it is open already.
// Logs "Data archive opened: " + path, or "EdgeBrowser1CreateWebViewCompleted Error: " + the reason,
// and leaves g_DataArchive null then. The password never reaches the log.
bool OpenProgramArchive(const QString &exePath, const QString &iniPath);
