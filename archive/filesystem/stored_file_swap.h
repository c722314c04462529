#pragma once

#include "archive/filesystem/archive_names.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Replacing a stored file so that its content is never lost on the way: the new content is written
// under a pending name beside the target and checked, and only then takes the target's place. Same
// thread rules as the archive.

// Whether a stored name (without folder) is one a replacement gives the new content while it is written:
// "<name>~<8 hex digits>.pending", or "~<8 hex digits>.pending" where the name is too long to carry it.
// An element of such a name that is still there when the archive is next opened for writing was left by
// an interrupted run.
bool IsPendingStoredName(std::u16string_view Leaf);

// Whether the last component of Path (a trailing separator aside), cut as the name field cuts it, is a
// pending name. A stored file of such a name is the engine's own: one of a caller's would be hidden as a
// change in progress and deleted by the next opening for writing as the leftover of one that died, so no
// caller's file is made under it.
bool IsPendingStoredPath(std::u16string_view Path);

// A pending name in Target's folder that no element uses; empty when none is free. The archive lets a
// file be made under it (once): it is the engine's own.
std::u16string PendingStoredName(ArchiveNames &Arc, const std::u16string &Target);

// Whether every page of the stored file reads back with its checksum (its content is not deciphered).
// Room is the caller's for the pages read from the disk, kept from one file to the next; a file whose runs
// would leave more in it than a small file needs is read into room of its own.
bool StoredFileReadsBack(OpenedArchive &Arc, int32_t ItemNo, std::vector<uint8_t> &Room);

// Puts the stored file Fresh in Target's place. A missing Target: Fresh is renamed to it (one write of
// its directory page). An existing one keeps its element, which takes Fresh's content and properties:
// Fresh's element goes first and Target's is written second, so a process that dies in between leaves
// Target as it was (and Fresh's pages named by nothing); Target's old pages are given back last. The
// element number of Target afterwards, or -1 when Target is a folder or open (nothing is changed then).
int32_t SwapStoredFile(ArchiveNames &Arc, const std::u16string &Fresh, const std::u16string &Target);
