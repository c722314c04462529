#pragma once

#include "archive/pages/page_file_manager.h"

#include <cstdint>
#include <vector>

// The whole of an archive checked before it takes another's place (a stream loaded over an archive, a
// rebuilt archive put where the old one was): its length holds every page its free-space maps count as
// used, its maps and directory load, and every page a file's map names lies inside it and reads back
// with its checksum, but for the pages in Damaged (sorted; a repair's copies of pages it could not
// read), which must fail it. Raises with what is wrong; the pages are only read.
void CheckArchiveImage(TPageFileManager &Pages, const std::vector<int32_t> &Damaged = {});
