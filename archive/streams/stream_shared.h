#pragma once

#include "archive/cipher/arc_stream.h"
#include "archive/filesystem/archive_files.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>
#include <string>

// What the file streams share: moving bytes through the archive's handle calls in pieces, and the whole
// content copied to or from another stream or a disk file, as their SaveToStream, LoadFromStream,
// SaveToFile and LoadFromFile do. One thread at a time, like the streams.

// The piece in which a stored file is copied.
constexpr int32_t kArcCopyPiece = 1048576;

// A stored name as the streams' messages show it: 8-bit, in double quotes, inner double quotes doubled.
std::string QuotedDoubled(const std::u16string &name);

// Whether an open mode writes (kArcModeCreate counts as writing).
bool HasWriteAccess(uint16_t Mode);

// Moves Count bytes through a handle call that takes at most INT32_MAX at a time; stops at the first
// short or failed piece. Returns the bytes moved.
template <typename Move> int64_t InPieces(int64_t Count, Move &&move)
{
    int64_t done = 0;
    while (done < Count) {
        const auto piece = static_cast<int32_t>(std::min<int64_t>(Count - done, INT32_MAX));
        const int32_t moved = move(done, piece);
        if (moved <= 0) {
            break;
        }
        done += moved;
        if (moved < piece) {
            break;
        }
    }
    return done;
}

// How a whole copy reports: Report at 0 before it and at 100 after it, ReportPiece with the share done
// after each piece, AfterPieces (when set) once the pieces are through.
struct WholeCopyProgress {
    std::function<void(double PercentDone)> Report;
    std::function<void(double PercentDone)> ReportPiece;
    std::function<void()> AfterPieces;
};

// Own's content from its beginning (SizeOf tells how many bytes it holds) into Stream at its position,
// in pieces of Piece bytes; the positions of both streams are kept. Raises EReadError, naming Where and
// Arc's last error, when the content could not be read in full: a damaged page makes no copy.
void SaveWholeContent(TStream &Own, TStream &Stream, const std::function<int64_t()> &SizeOf, int32_t Piece,
                      ArchiveFiles *Arc, const char *Where, const WholeCopyProgress &Progress);
// Own's content replaced by the whole of Stream, in pieces of Piece bytes; the positions of both streams
// are kept.
void LoadWholeContent(TStream &Own, TStream &Stream, int32_t Piece, const WholeCopyProgress &Progress);

// Save writes into a file beside FileName that takes its place once it is whole.
void SaveToDiskFile(const std::string &FileName, const std::function<void(TStream &)> &Save);
// Load reads from the disk file FileName.
void LoadFromDiskFile(const std::string &FileName, const std::function<void(TStream &)> &Load);

// What every stream over a stored file offers (TArcUserFileStream, TArcAdvancedFileStream,
// TArcFileStream): the whole content copied to or from another stream or a disk file, progress reports,
// and the archive, name and handle it stands on. One thread at a time, like the archive.
class TArcStoredFileStream : public TStream
{
public:
    virtual void SaveToStream(TStream &Stream) = 0;
    virtual void LoadFromStream(TStream &Stream) = 0;
    // By default through SaveToStream into a file beside FileName that takes its place once it is whole,
    // and through LoadFromStream from the disk file FileName.
    virtual void SaveToFile(const std::string &FileName);
    virtual void LoadFromFile(const std::string &FileName);

    virtual ArchiveFiles *ArcHandle() const = 0;
    virtual const std::u16string &FileName() const = 0;
    virtual bool Encrypted() const = 0;
    virtual int32_t Handle() const = 0;

    TArcNoCancelProgressEvent OnProgress;
};
