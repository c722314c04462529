/*
 * Lets the archive tools read, write and seek over plain descriptors. Where FAt is known, an input
 * seek is noted in FWant and carried out by the next Read; a failed call sets both to -1, since
 * the place is then uncertain. Nothing else may move the descriptor between calls, or FAt is
 * wrong. Output is written in sequence and its positions are only counted. SeekableStdin supplies
 * a descriptor that the input stream can seek in, even when standard input is a pipe.
 */
#include "tools/arc_tool_streams.h"

#include "beside/file_io.h"
#include "platform/unique_fd.h"
#include "tools/tool_cli.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// FAt stays -1 here, so the first Seek goes to lseek and learns the place from its answer.
InputFdStream::InputFdStream(int fd, std::string what, std::function<void(int64_t)> onRead)
    : FFd(fd), FWhat(std::move(what)), FOnRead(std::move(onRead))
{}

InputFdStream::InputFdStream(int fd, std::string what, int64_t size, std::function<void(int64_t)> onRead)
    : FFd(fd), FWhat(std::move(what)), FOnRead(std::move(onRead)), FAt(0), FSize(size)
{}

int64_t InputFdStream::Read(void *Buffer, int64_t Count)
{
    if (FWant >= 0 && FWant != FAt) {
        const off_t at = ::lseek(FFd, FWant, SEEK_SET);
        if (at < 0) {
            FAt = -1;
            FWant = -1;
            throw ToolError("cannot read " + FWhat + ": " + Reason(errno));
        }
        FAt = at;
    }
    FWant = -1;
    for (;;) {
        const ssize_t n = ReadSome(FFd, Buffer, static_cast<size_t>(Count));
        if (n < 0) {
            FAt = -1;
            throw ToolError("cannot read " + FWhat + ": " + Reason(errno));
        }
        // An unknown place must stay unknown: 10 bytes added to -1 would pass for position 9.
        if (FAt >= 0) {
            FAt += n;
        }
        FBytesRead += n;
        if (FOnRead && n > 0) {
            FOnRead(n);
        }
        return n;
    }
}

int64_t InputFdStream::Seek(int64_t Offset, TSeekOrigin Origin)
{
    // A stream's size and position are asked for around every copy: where the answer is known, no call,
    // and the descriptor moves only when a read needs it elsewhere.
    if (FAt >= 0) {
        // With size 100 and the descriptor at 0, a seek to the end answers 100 and one back to 0
        // answers 0; the next Read then finds FWant equal to FAt and makes no lseek.
        const int64_t here = FWant >= 0 ? FWant : FAt;
        const int64_t to = Origin == soBeginning ? Offset
            : Origin == soCurrent                ? here + Offset
            : FSize >= 0                         ? FSize + Offset
                                                 : -1;
        if (to >= 0) {
            FWant = to;
            return to;
        }
    }
    // A move from a noted position is made from where the stream stands, not where the descriptor does.
    const bool noted = FWant >= 0 && Origin == soCurrent;
    const int whence = Origin == soBeginning || noted ? SEEK_SET : Origin == soCurrent ? SEEK_CUR : SEEK_END;
    const off_t at = ::lseek(FFd, noted ? FWant + Offset : Offset, whence);
    FWant = -1;
    if (at < 0) {
        FAt = -1;
        throw ToolError("cannot read " + FWhat + ": " + Reason(errno));
    }
    FAt = at;
    return at;
}

OutputFdStream::OutputFdStream(int fd, std::string what, std::function<void(int64_t)> onWrite)
    : FFd(fd), FWhat(std::move(what)), FOnWrite(std::move(onWrite))
{}

int64_t OutputFdStream::Write(const void *Buffer, int64_t Count)
{
    // WriteAll raises before the counters move, so they never include a write that failed.
    WriteAll(FFd, std::string_view(static_cast<const char *>(Buffer), static_cast<size_t>(Count)), FWhat);
    FPosition += Count;
    FSize = std::max(FSize, FPosition);
    if (FOnWrite) {
        FOnWrite(Count);
    }
    return Count;
}

int64_t OutputFdStream::Seek(int64_t Offset, TSeekOrigin Origin)
{
    // Only the count moves: the next Write still puts its bytes where the descriptor stands.
    FPosition = Origin == soBeginning ? Offset : Origin == soCurrent ? FPosition + Offset : FSize + Offset;
    return FPosition;
}

int SeekableStdin()
{
    struct stat st {};
    if (::fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode)) {
        return STDIN_FILENO;
    }
    const char *tmp = std::getenv("TMPDIR");
    const std::string folder = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!fd) {
        // Not every file system takes O_TMPFILE. mkostemp writes the name it chose into pattern,
        // so the unlink below removes that very file while the descriptor keeps its content alive.
        std::string pattern = folder + "/arcpack-stdin.XXXXXX";
        fd.reset(::mkostemp(pattern.data(), O_CLOEXEC));
        if (!fd) {
            throw ToolError("cannot keep standard input in " + folder + ": " + Reason(errno));
        }
        ::unlink(pattern.c_str());
    }
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t n = ReadSome(STDIN_FILENO, buffer.data(), buffer.size());
        if (n < 0) {
            throw ToolError("cannot read standard input: " + Reason(errno));
        }
        if (n == 0) {
            break;
        }
        WriteAll(fd.get(), std::string_view(buffer.data(), static_cast<size_t>(n)), "the copy of standard input");
    }
    // The copy is handed over standing at its end, so a reader has to seek to 0 first.
    return fd.release();
}
