#pragma once

#include "archive/archive_file_system.h"

#include <cstdint>
#include <memory>
#include <string>

// The program's own data archive: the pages, styles and scripts that stand behind its executable.

// The one archive of the run. Set once on the UI thread when the embedded browser has been created,
// before the first page is requested; afterwards read by the local server's connection threads and the
// page-load script reader, always under the main window's ArchiveLock. Never replaced or closed during
// the run; it ends with the process. Null when the opening failed.
extern TArchiveFileSystem *g_DataArchive;

// The archive password built from a number: its decimal text.
std::u16string DataArchivePasswordText(int64_t Value);

// Opens the archive behind the executable ExePath for reading, in memory: nothing is ever written to
// the executable. Raises the engine's exceptions when there is no archive, it is damaged or the password
// is refused.
std::unique_ptr<TArchiveFileSystem> OpenDataArchive(const std::u16string &ExePath, const std::u16string &Password);
