#pragma once

#include "archive/cipher/arc_stream.h"
#include "archive/host/writer_lock.h"
#include "beside/beside_file.h"

#include <cstdint>
#include <string>
#include <vector>

// Whole disk files replaced so that their name always opens, to the old content or the new: the new
// content is written beside the old under a side name, flushed to the disk, and renamed over the old in
// one step, after which the folder's entries are flushed too (beside/beside_file.h, the engine's share
// and writer locks on top). A side file is held while it is written (by its writer's mark, or by the
// share lock of the engine's handles on it), so that the leftovers of a run that died can be told from
// one at work. Paths use "/".

// A name beside FileName (beside/beside_file.h), naming no file yet; empty when none is free.
std::u16string SideFileName(const std::u16string &FileName);

// Whether Candidate (a path) is a side file of FileName or a further part of one (a side name followed
// by digits, as a chain of part files names its parts).
bool IsSideFileOf(const std::u16string &FileName, const std::u16string &Candidate);

// Writes a file's content to the disk (for files that their writer has closed without doing so).
bool FlushFileToDisk(const std::u16string &FileName);

// Puts Side, whose content its writer has flushed to the disk, in FileName's place with one rename, then
// flushes the folder. False (with Side left as it is) when the rename fails.
bool PutSideFileInPlace(const std::u16string &Side, const std::u16string &FileName);

// Removes the side files of FileName that nobody holds, and returns their names; those in Keep (parts
// of the archive's own chain) stay.
std::vector<std::u16string> ClearSideFiles(const std::u16string &FileName, const std::vector<std::u16string> &Keep);

// Removes further parts beside FileName that its chain (Chain) does not hold, as a growth or a replacement
// that died leaves them: files named FileName followed by digits that hold a part header with no archive
// behind it (or the start of one, down to nothing), that no other archive's chain in the folder names,
// and that nobody holds open. Returns their names.
std::vector<std::u16string> ClearStrayParts(const std::u16string &FileName, const std::vector<std::u16string> &Chain);

// The parts of the chain that starts at FileName, the first one included; just FileName when it holds
// no chain (or no file at all), or when it is a part from the middle of another archive's chain.
std::vector<std::u16string> ChainPartNames(const std::u16string &FileName);

// A disk file written under a side name of Target and put in Target's place by Commit; dropped when it
// is destroyed uncommitted. It takes Target's permission bits when Target exists, and holds Target's
// writer lock while it lives, so that no archive is replaced under a writer at work on it. One thread.
class TSideFileStream : public TStream
{
public:
    // Raises EFOpenError when no side file can be made, EArchiveInUse when another process holds Target.
    explicit TSideFileStream(const std::u16string &Target);
    ~TSideFileStream() override;

    int64_t Read(void *Buffer, int64_t Count) override;
    int64_t Write(const void *Buffer, int64_t Count) override;
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
    void SetSize(int64_t NewSize) override;

    // Raises EWriteError when the file cannot be flushed or put in place (Target is then as it was).
    void Commit();
    const std::u16string &SideName() const { return FSide; }

private:
    ArchiveWriterLock FTargetLock;
    std::u16string FTarget;
    BesideFile FSideFile;
    std::u16string FSide;
    int FHandle = -1;
};
