#pragma once

#include "archive/cipher/arc_stream.h"
#include "archive/host/part_file_chain.h"
#include "archive/host/writer_lock.h"

#include <string>

// The archive's disk file replaced as a whole, over the host file that holds the archive now (Host) and
// the name the archive must keep (FileName): the new content is written beside it under a side name and
// takes the name in one rename, so the name always opens, to the old archive or the new one. The archive
// object (ArchiveFiles) calls these and opens itself anew afterwards. Same thread rules as the archive.

// A new archive made in Host under a side name of FileName (a creation over an existing archive) takes
// FileName when Keep, and the parts of the old chain that it does not reuse go; otherwise it is removed
// and the old archive stays. Host is closed (every part flushed) either way.
void FinishCreationBeside(TArcHugeFile &Host, const std::u16string &FileName, bool Keep);

// Removes the side files and stray parts that replacements of FileName which died left, keeping Host's own
// chain and the one at FileName (an archive opened for writing on the disk).
void ClearReplacementLeftovers(const TArcHugeFile &Host, const std::u16string &FileName);

// Writes Stream (a proved archive image) beside FileName, keeping what stands in front of the archive in
// Host (a program) and its part size, and puts it in FileName's place; the parts nothing names any more
// go. Returns the writer lock of the new file, taken before it has the name. Raises, with nothing
// replaced, when the image cannot be written or take the name.
ArchiveWriterLock PutImageInPlace(TArcHugeFile &Host, const std::u16string &FileName, TStream &Stream);
