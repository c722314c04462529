#pragma once

#include "archive/host/writer_lock.h"
#include "tools/tool_cli.h"

#include <cstdint>
#include <string>

// arcpack create: a folder packed into a new archive built beside ARCHIVE, which takes its name only
// once it is complete, flushed and read back; any failure before leaves an existing ARCHIVE whole.
struct PackRequest {
    std::string archive;
    std::string folder;
    std::u16string password;
    int32_t pageSize = 4096;
    int32_t extent = 8;
    bool force = false; // replace an existing file that is not an archive
};

// Files and folders are packed; symbolic links, named pipes, sockets, devices and files of a name the
// archive keeps for itself are skipped with a warning on standard error each, and so is the archive
// itself when it lies inside the folder (a note, not a skip). A file the archive stores as it read it
// while it changed, and a new archive in place whose folder's flush failed, are named and counted as
// skipped too. Returns the number of entries skipped; raises ToolError (or the engine's Exception) on any
// failure, with an existing ARCHIVE as it was. An existing ARCHIVE that is not an archive (nor empty) is
// replaced only with `force`.
int PackFolder(const PackRequest &request, ProgressLine &progress);

// Takes the writer lock of the file at `path` when it is a regular file: what arcpack replaces as a whole
// (the archive of a create, the output of an append) may be an archive that another writer is at work on.
// Failed for anything else, and for a file this account cannot open for writing.
ArchiveWriterLock::Outcome TakeIfArchiveFile(ArchiveWriterLock &lock, const std::string &path);
