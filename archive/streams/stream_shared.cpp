/*
 * Copies whole contents between streams and disk files. Saving and loading share one bounded copy
 * loop and differ in which stream is rewound, emptied or checked for completeness. The disk
 * functions open a file stream and hand it to a callback; the stored-file class passes its own
 * stream methods as that callback, so a derived class gets file copies by implementing the stream
 * pair.
 */
#include "archive/streams/stream_shared.h"

#include "archive/filesystem/archive_files.h"
#include "archive/host/host_codepage.h"
#include "archive/host/side_files.h"

#include <memory>

namespace {

// Copies Count bytes in pieces of Piece through one buffer; reports after each piece.
int64_t CopyPieces(TStream &From, TStream &To, int64_t Count, int32_t Piece,
                   const std::function<void(int64_t)> &progress)
{
    // The buffer is no larger than the copy and is filled by the reads, so it is not cleared first.
    const auto size = static_cast<size_t>(std::max<int64_t>(std::min<int64_t>(Piece, Count), 1));
    const auto buffer = std::make_unique_for_overwrite<uint8_t[]>(size);
    To.ExpectWrite(Count);
    int64_t done = 0;
    while (done < Count) {
        // With Piece 1048576, a Count of 2500000 moves as 1048576, 1048576 and 402848 bytes.
        const int64_t n = std::min<int64_t>(Piece, Count - done);
        const int64_t got = From.Read(buffer.get(), n);
        if (got <= 0) {
            break;
        }
        To.WriteBuffer(buffer.get(), got);
        done += got;
        progress(done);
        // A short read counts as the end of the source, but its bytes are already written and
        // reported by then.
        if (got < n) {
            break;
        }
    }
    return done;
}

// Only this callback may be left empty; Report and ReportPiece are called unchecked and must be
// set.
void AfterPieces(const WholeCopyProgress &Progress)
{
    if (Progress.AfterPieces) {
        Progress.AfterPieces();
    }
}

} // namespace

std::string QuotedDoubled(const std::u16string &name)
{
    std::string out = "\"";
    for (char c : Utf16ToUtf8(name)) {
        out += c;
        // The name a"b becomes "a""b". Going byte by byte is sound in UTF-8, where no multi-byte
        // character contains the quote's byte.
        if (c == '"') {
            out += '"';
        }
    }
    return out + "\"";
}

// Only the low two bits are tested, so other mode flags do not count as writing; the create mode
// is compared as a whole value.
bool HasWriteAccess(uint16_t Mode) { return (Mode & 3) != 0 || Mode == kArcModeCreate; }

void SaveWholeContent(TStream &Own, TStream &Stream, const std::function<int64_t()> &SizeOf, int32_t Piece,
                      ArchiveFiles *Arc, const char *Where, const WholeCopyProgress &Progress)
{
    const int64_t own = Own.GetPosition();
    const int64_t theirs = Stream.GetPosition();
    Own.SetPosition(0);
    Progress.Report(0);
    const int64_t size = SizeOf();
    const int64_t done = CopyPieces(Own, Stream, size, Piece, [&](int64_t copied) {
        // Runs only after bytes have moved, so size is above zero here; 1048576 of 4194304 bytes
        // reports 25.
        Progress.ReportPiece(static_cast<double>(copied) / static_cast<double>(size) * 100);
    });
    AfterPieces(Progress);
    // The throw comes before the final report, so a save that fell short is not announced as 100
    // percent.
    if (done < size) {
        throw EReadError(std::string(Where) + " - stored file could not be read in full, error " +
                         std::to_string(Arc->LastError()) + ".");
    }
    Own.SetPosition(own);
    Stream.SetPosition(theirs);
    Progress.Report(100);
}

void LoadWholeContent(TStream &Own, TStream &Stream, int32_t Piece, const WholeCopyProgress &Progress)
{
    const int64_t own = Own.GetPosition();
    const int64_t theirs = Stream.GetPosition();
    Stream.SetPosition(0);
    // Emptying Own first keeps the tail of a longer old content from surviving behind a shorter
    // new one.
    Own.SetSize(0);
    Own.SetPosition(0);
    Progress.Report(0);
    const int64_t size = Stream.GetSize();
    CopyPieces(Stream, Own, size, Piece, [&](int64_t done) {
        Progress.ReportPiece(static_cast<double>(done) / static_cast<double>(size) * 100);
    });
    AfterPieces(Progress);
    Own.SetPosition(own);
    Stream.SetPosition(theirs);
    Progress.Report(100);
}

void SaveToDiskFile(const std::string &FileName, const std::function<void(TStream &)> &Save)
{
    TSideFileStream file(Utf8ToUtf16(FileName));
    Save(file);
    // Reached only when Save returns; if it throws, the file is not committed under FileName.
    file.Commit();
}

void LoadFromDiskFile(const std::string &FileName, const std::function<void(TStream &)> &Load)
{
    TFileStream file(FileName, fmOpenRead);
    Load(file);
}

void TArcStoredFileStream::SaveToFile(const std::string &FileName)
{
    SaveToDiskFile(FileName, [this](TStream &file) { SaveToStream(file); });
}

void TArcStoredFileStream::LoadFromFile(const std::string &FileName)
{
    LoadFromDiskFile(FileName, [this](TStream &file) { LoadFromStream(file); });
}
