#pragma once

#include "archive/archive_file_system.h"

#include <string>

// Replacing a stored file so that its content is never lost on the way: the new content is written
// under a free name beside the target and checked, and only then renamed into the target's place.
// Same thread rules as the archive.

// A name in Target's folder that no element uses: Target's name + Suffix, with a number after it when
// that is taken, or "~" + a number + Suffix when Target's name is too long to carry the suffix. Empty
// when none is free.
std::u16string FreeStoredName(TArchiveFileSystem &Arc, const std::u16string &Target, const std::u16string &Suffix);

// Puts the stored file Fresh in Target's place: an existing Target is renamed aside, Fresh renamed to
// Target, then the old file deleted. False when a rename fails; Target then holds what it held before.
bool SwapStoredFile(TArchiveFileSystem &Arc, const std::u16string &Fresh, const std::u16string &Target);
