/*
 * Turns one archive handle into a stream: the constructor opens it, the reading, writing and
 * seeking methods use it, and Close or the destructor gives it back. A negative FHandle means
 * there is nothing to close. Close reports a failure by raising, while the destructor swallows it
 * and also decides, by whether a new exception is in flight, if the handle is closed or discarded.
 */
#include "archive/streams/arc_user_file_stream.h"

#include "archive/streams/stream_shared.h"

#include <exception>

TArcUserFileStream::TArcUserFileStream(ArchiveFiles *ArchiveFileSystem, const std::u16string &FileName, uint16_t Mode,
                                       const std::u16string &Password, const std::u16string &Question,
                                       const std::u16string &Answer)
    : FArcHandle(ArchiveFileSystem), FFileName(FileName), FExceptionsAtStart(std::uncaught_exceptions())
{
    if (FArcHandle == nullptr) {
        throw Exception("TArcUserFileStream.Create - Archive file system = nil!");
    }
    FHandle = FArcHandle->FileOpen(FileName, Mode, Password, Question, Answer);
    if (FHandle < 0) {
        throw Exception("TArcUserFileStream.Create - unable to open file " + QuotedDoubled(FileName));
    }
}

TArcUserFileStream::~TArcUserFileStream()
{
    if (FHandle < 0) {
        return;
    }
    // Destroyed on the way out of an exception, the stream has not been filled as its writer meant: a
    // file it was creating must not take its name.
    try {
        // The count is compared with the one at construction, not with zero. A stream created
        // while one exception is already unwinding starts at 1 and is closed normally at 1; only a
        // further exception, making it 2, discards the file.
        if (std::uncaught_exceptions() > FExceptionsAtStart) {
            FArcHandle->FileDiscard(FHandle);
        } else {
            FArcHandle->FileClose(FHandle);
        }
    } catch (const std::exception &) {
        // A disk that fails under the closing leaves the new file under its pending name, which the
        // next opening for writing removes; the name keeps what it had.
    }
}

void TArcUserFileStream::Close()
{
    if (FHandle < 0) {
        return;
    }
    const int32_t handle = FHandle;
    // Cleared before FileClose, so that after a failure the destructor and a second Close find
    // nothing left to close.
    FHandle = -1;
    if (!FArcHandle->FileClose(handle)) {
        throw Exception(
            "TArcUserFileStream.Close - the new content could not take the name, which keeps what it had: " +
            QuotedDoubled(FFileName));
    }
}

int64_t TArcUserFileStream::Read(void *Buffer, int64_t Count)
{
    auto *out = static_cast<uint8_t *>(Buffer);
    // Count is 64 bits wide but FileRead gets an int32_t piece, so the transfer is split; done
    // shifts the buffer past what has been moved.
    return InPieces(Count,
                    [&](int64_t done, int32_t piece) { return FArcHandle->FileRead(FHandle, out + done, piece); });
}

int64_t TArcUserFileStream::Write(const void *Buffer, int64_t Count)
{
    const auto *in = static_cast<const uint8_t *>(Buffer);
    return InPieces(Count,
                    [&](int64_t done, int32_t piece) { return FArcHandle->FileWrite(FHandle, in + done, piece); });
}

int64_t TArcUserFileStream::Seek(int64_t Offset, TSeekOrigin Origin)
{
    return FArcHandle->FileSeek(FHandle, Offset, Origin);
}

void TArcUserFileStream::SetSize(int64_t NewSize) { FArcHandle->FileSetSize(FHandle, NewSize); }

void TArcUserFileStream::DoOnProgress(double PercentDone)
{
    if (OnProgress) {
        OnProgress(this, PercentDone);
    }
}

void TArcUserFileStream::SaveToStream(TStream &Stream)
{
    // Both callbacks end in DoOnProgress, which does nothing when no handler is set.
    const auto report = [this](double percent) { DoOnProgress(percent); };
    SaveWholeContent(*this, Stream, [this] { return GetSize(); }, kArcCopyPiece, FArcHandle,
                     "TArcUserFileStream.SaveToStream", {report, report, nullptr});
}

void TArcUserFileStream::LoadFromStream(TStream &Stream)
{
    const auto report = [this](double percent) { DoOnProgress(percent); };
    LoadWholeContent(*this, Stream, kArcCopyPiece, {report, report, nullptr});
}
