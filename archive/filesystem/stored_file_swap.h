#pragma once

#include "archive/filesystem/archive_names.h"

#include <cstdint>
#include <string>
#include <vector>

// Replacing a stored file so that its content is never lost on the way: the new content is written
// under a pending name beside the target and checked, and only then takes the target's place. Same
// thread rules as the archive.

// Whether every page of the stored file reads back with its checksum (its content is not deciphered).
// Room is the caller's for the pages read from the disk, kept from one file to the next; a file whose runs
// would leave more in it than a small file needs is read into room of its own.
bool StoredFileReadsBack(OpenedArchive &Arc, int32_t ItemNo, std::vector<uint8_t> &Room);

// Puts the stored file Fresh in Target's place. A missing Target: Fresh is renamed to it (one write of
// its directory page). An existing one keeps its element, which takes Fresh's content and properties:
// Fresh's element goes first and Target's is written second, so a process that dies in between leaves
// Target as it was (and Fresh's pages named by nothing); Target's old pages are given back last. The
// element number of Target afterwards, or -1 when Target is a folder or open (nothing is changed then).
// Raises EReplacedWithDamage, once Fresh is in Target's place, when the old pages could not be given back
// (their map does not read, or the disk refused a free-space map).
int32_t SwapStoredFile(ArchiveNames &Arc, const std::u16string &Fresh, const std::u16string &Target);
