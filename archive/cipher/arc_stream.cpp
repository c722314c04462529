/*
 * Moves bytes between callers and either a growing vector or a POSIX file descriptor. The base
 * class builds its size query, whole-or-nothing transfers and chunked copy on the virtual Read,
 * Write and Seek, so a new stream supplies just those and SetSize. The position is the shared
 * state: reads and writes advance it, and both SetSize versions pull it back when the stream
 * shrinks below it.
 */
#include "archive/cipher/arc_stream.h"
#include "beside/file_io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

TStream::~TStream() = default;

int64_t TStream::GetSize()
{
    // Finding the end moves the position, so it is saved first and put back before returning.
    const int64_t pos = Seek(0, soCurrent);
    const int64_t size = Seek(0, soEnd);
    Seek(pos, soBeginning);
    return size;
}

void TStream::ReadBuffer(void *Buffer, int64_t Count)
{
    // A short count throws, but the bytes already moved stay moved and the position is not
    // restored.
    if (Count != 0 && Read(Buffer, Count) != Count)
        throw EReadError("Stream read error");
}

void TStream::WriteBuffer(const void *Buffer, int64_t Count)
{
    if (Count != 0 && Write(Buffer, Count) != Count)
        throw EWriteError("Stream write error");
}

int64_t TStream::CopyFrom(TStream &Source, int64_t Count)
{
    if (Count == 0) {
        Source.SetPosition(0);
        Count = Source.GetSize();
    }
    // Chunks are capped at 61440 bytes, so 100000 bytes go as 61440 and then 38560. A source that
    // runs short throws after the earlier chunks have been written.
    std::vector<uint8_t> buf(static_cast<size_t>(std::min<int64_t>(Count, 61440)));
    int64_t left = Count;
    while (left > 0) {
        const int64_t n = std::min<int64_t>(left, static_cast<int64_t>(buf.size()));
        Source.ReadBuffer(buf.data(), n);
        WriteBuffer(buf.data(), n);
        left -= n;
    }
    return Count;
}

int64_t TMemoryStream::Read(void *Buffer, int64_t Count)
{
    const int64_t size = GetSize();
    if (Count <= 0 || FPosition >= size)
        return 0;
    const int64_t n = std::min(Count, size - FPosition);
    std::memcpy(Buffer, FData.data() + FPosition, static_cast<size_t>(n));
    FPosition += n;
    return n;
}

int64_t TMemoryStream::Write(const void *Buffer, int64_t Count)
{
    if (Count <= 0 || FPosition < 0)
        return 0;
    const int64_t end = FPosition + Count;
    const int64_t size = GetSize();
    const auto *bytes = static_cast<const uint8_t *>(Buffer);
    // Overwrite what is there, then append the rest without zero-filling it first; a gap before the
    // position reads as zeros.
    if (FPosition > size)
        FData.resize(static_cast<size_t>(FPosition));
    // With 10 bytes held, position 8 and Count 5, inside is 2: two bytes overwrite and three are
    // appended. After a gap was filled, size still holds the old length, so inside is 0 and
    // everything is appended.
    const int64_t inside = std::max<int64_t>(0, std::min(end, size) - FPosition);
    if (inside > 0)
        std::memcpy(FData.data() + FPosition, bytes, static_cast<size_t>(inside));
    if (inside < Count)
        FData.insert(FData.end(), bytes + inside, bytes + Count);
    FPosition = end;
    return Count;
}

void TMemoryStream::ExpectWrite(int64_t Count)
{
    if (Count > 0 && FPosition >= 0 && static_cast<uint64_t>(FPosition + Count) > FData.capacity())
        FData.reserve(static_cast<size_t>(FPosition + Count));
}

// The result is not clamped: past the end, Read returns 0 and Write fills the gap.
int64_t TMemoryStream::Seek(int64_t Offset, TSeekOrigin Origin)
{
    switch (Origin) {
    case soBeginning:
        FPosition = Offset;
        break;
    case soCurrent:
        FPosition += Offset;
        break;
    case soEnd:
        FPosition = GetSize() + Offset;
        break;
    }
    return FPosition;
}

void TMemoryStream::SetSize(int64_t NewSize)
{
    FData.resize(static_cast<size_t>(std::max<int64_t>(NewSize, 0)));
    FPosition = std::min(FPosition, GetSize());
}

void TMemoryStream::Clear()
{
    FData.clear();
    FPosition = 0;
}

TFileStream::TFileStream(const std::string &FileName, TFileOpenMode Mode) : FFileName(FileName)
{
    int flags = O_CLOEXEC;
    switch (Mode) {
    case fmOpenRead:
        flags |= O_RDONLY;
        break;
    case fmOpenReadWrite:
        flags |= O_RDWR;
        break;
    case fmCreate:
        flags |= O_RDWR | O_CREAT | O_TRUNC;
        break;
    }
    FHandle = ::open(FileName.c_str(), flags, 0666);
    if (FHandle < 0) {
        const std::string reason = std::strerror(errno);
        if (Mode == fmCreate)
            throw EFOpenError("Cannot create file \"" + FileName + "\". " + reason);
        throw EFOpenError("Cannot open file \"" + FileName + "\". " + reason);
    }
}

TFileStream::~TFileStream()
{
    if (FHandle >= 0)
        ::close(FHandle);
}

int64_t TFileStream::Read(void *Buffer, int64_t Count)
{
    // The check comes first because a negative Count cast to size_t would become a huge length.
    return Count <= 0 ? 0 : static_cast<int64_t>(ReadFull(FHandle, Buffer, static_cast<size_t>(Count)));
}

int64_t TFileStream::Write(const void *Buffer, int64_t Count)
{
    return Count <= 0 ? 0 : static_cast<int64_t>(WriteFull(FHandle, Buffer, static_cast<size_t>(Count)));
}

int64_t TFileStream::Seek(int64_t Offset, TSeekOrigin Origin)
{
    const int whence = Origin == soBeginning ? SEEK_SET : Origin == soCurrent ? SEEK_CUR : SEEK_END;
    return ::lseek(FHandle, Offset, whence);
}

void TFileStream::SetSize(int64_t NewSize)
{
    if (::ftruncate(FHandle, NewSize) != 0)
        throw EStreamError("Stream size error");
    // ftruncate leaves the file offset alone, so a position past the new end is pulled back
    // separately.
    if (GetPosition() > NewSize)
        Seek(NewSize, soBeginning);
}
