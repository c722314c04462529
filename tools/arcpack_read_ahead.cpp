#include "tools/arcpack_read_ahead.h"

#include "beside/file_io.h"
#include "tools/tool_cli.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string_view>
#include <unistd.h>
#include <utility>

namespace {

// A file larger than this is read by the writer as it stores it, piece by piece, not held whole.
constexpr int64_t kHeldFileMax = int64_t{1} << 20;
// The reader waits while this much, or this many files, are read and not yet taken.
constexpr size_t kAheadBytes = size_t{16} << 20;
constexpr size_t kAheadFiles = 4096;
// Rooms of files taken that are kept for the reader, as many as it reads at once when it runs on after
// waiting for room, and no more than a few mebibytes: rooms of small files (a larger one is freed).
constexpr size_t kSpareRooms = kAheadFiles / 2;
constexpr size_t kSpareBytes = size_t{4} << 20;
constexpr size_t kSpareRoomMax = size_t{16} << 10;
constexpr size_t kRoomStep = 1024;

} // namespace

UniqueFd OpenToPack(OpenFolder &in, const std::string &disk, size_t leaf, const FolderId &folder, struct stat &st)
{
    const std::string_view path(disk.data(), leaf - 1);
    if (!in.fd || in.path != path) {
        in.path.clear();
        in.fd.reset(::open(std::string(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!in.fd) {
            throw ToolError("cannot read " + disk + ": " + Reason(errno));
        }
        // Opened along its whole path, it may have been reached through a link put there since the walk.
        struct stat now {};
        if (::fstat(in.fd.get(), &now) != 0 || now.st_dev != folder.dev || now.st_ino != folder.ino) {
            in.fd.reset();
            throw ToolError("the folder " + std::string(path) +
                            " changed while it was packed (it is not the folder that was read)");
        }
        in.path = path;
    }
    UniqueFd fd(::openat(in.fd.get(), disk.c_str() + leaf, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) {
        throw ToolError("cannot read " + disk + ": " + Reason(errno));
    }
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        throw ToolError(disk + " changed into something other than a file while it was packed");
    }
    return fd;
}

bool ChangedAsRead(int fd, const struct stat &before)
{
    struct stat after {};
    if (::fstat(fd, &after) != 0) {
        return false;
    }
    return after.st_size != before.st_size || after.st_ctim.tv_sec != before.st_ctim.tv_sec ||
        after.st_ctim.tv_nsec != before.st_ctim.tv_nsec;
}

ReadAhead::ReadAhead(std::vector<PackFile> files) : files_(std::move(files))
{
    spare_.reserve(kSpareRooms);
    // The reader is started with every signal blocked, so that a signal reaches the writer's thread,
    // whose handlers and interrupted calls expect it; the writer's own mask is as it was after.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    try {
        reader_ = std::thread([this] { Run(); });
    } catch (...) {
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
        throw;
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

ReadAhead::~ReadAhead()
{
    {
        const std::lock_guard<std::mutex> hold(lock_);
        stop_ = true;
    }
    changed_.notify_all();
    reader_.join();
}

AheadFile ReadAhead::Take(std::vector<uint8_t> spent)
{
    std::unique_lock<std::mutex> hold(lock_);
    if (spent.capacity() > 0 && spent.capacity() <= kSpareRoomMax && spare_.size() < kSpareRooms &&
        spareBytes_ + spent.capacity() <= kSpareBytes) {
        spent.clear();
        spareBytes_ += spent.capacity();
        spare_.push_back(std::move(spent));
    }
    if (ready_.empty()) {
        takerWaits_ = true;
        changed_.wait(hold, [this] { return !ready_.empty(); });
        takerWaits_ = false;
    }
    AheadFile next = std::move(ready_.front());
    ready_.pop_front();
    heldBytes_ -= next.bytes.size();
    // The reader, once it waits for room, is woken when half the room is free, not at every file taken:
    // a wake-up per small file would cost as much as reading it.
    const bool wake = readerWaits_ && heldBytes_ <= kAheadBytes / 2 && ready_.size() <= kAheadFiles / 2;
    hold.unlock();
    if (wake) {
        changed_.notify_all();
    }
    return next;
}

AheadFile ReadAhead::ReadOne(OpenFolder &in, const PackFile &file, std::vector<uint8_t> room)
{
    AheadFile got;
    if (file.size > kHeldFileMax) {
        return got;
    }
    got.bytes = std::move(room);
    try {
        struct stat st {};
        const UniqueFd fd = OpenToPack(in, *file.disk, file.leaf, file.folder, st);
        if (st.st_size > kHeldFileMax) {
            return got; // grown since the walk: the writer reads it
        }
        // As much as the file held when it was opened, and no more should it grow meanwhile. A room made
        // larger is made so by whole steps, so that the next small file it is given back for fits in it.
        const auto size = static_cast<size_t>(st.st_size);
        if (size > got.bytes.capacity()) {
            got.bytes.reserve((size + kRoomStep - 1) / kRoomStep * kRoomStep);
        }
        got.bytes.resize(size);
        size_t done = 0;
        while (done < got.bytes.size()) {
            const ssize_t n = ReadSome(fd.get(), got.bytes.data() + done, got.bytes.size() - done);
            if (n < 0) {
                throw ToolError("cannot read " + *file.disk + ": " + Reason(errno));
            }
            if (n == 0) {
                break;
            }
            done += static_cast<size_t>(n);
        }
        // Cut short, grown or written to since it was opened: what was read may be no state the file had.
        const bool cutShort = done < got.bytes.size();
        got.bytes.resize(done);
        got.changed = cutShort || ChangedAsRead(fd.get(), st);
        got.state = AheadFile::State::Held;
    } catch (const ToolError &e) {
        got.state = AheadFile::State::Failed;
        got.error = e.what();
    } catch (const std::exception &e) {
        got.state = AheadFile::State::Failed;
        got.error = "cannot read " + *file.disk + ": " + e.what();
    }
    return got;
}

void ReadAhead::Run()
{
    OpenFolder in;
    for (const PackFile &file : files_) {
        std::vector<uint8_t> room;
        {
            std::unique_lock<std::mutex> hold(lock_);
            if (heldBytes_ >= kAheadBytes || ready_.size() >= kAheadFiles) {
                readerWaits_ = true;
                changed_.wait(hold, [this] {
                    return stop_ || (heldBytes_ <= kAheadBytes / 2 && ready_.size() <= kAheadFiles / 2);
                });
                readerWaits_ = false;
            }
            if (stop_) {
                return;
            }
            if (!spare_.empty() && file.size <= kHeldFileMax) {
                room = std::move(spare_.back());
                spare_.pop_back();
                spareBytes_ -= room.capacity();
            }
        }
        AheadFile got = ReadOne(in, file, std::move(room));
        const bool failed = got.state == AheadFile::State::Failed;
        bool wake = false;
        {
            const std::lock_guard<std::mutex> hold(lock_);
            heldBytes_ += got.bytes.size();
            ready_.push_back(std::move(got));
            wake = takerWaits_;
        }
        if (wake) {
            changed_.notify_all();
        }
        if (failed) {
            return; // the create ends at this file; nothing after it is needed
        }
    }
}

int64_t HeldBytesStream::Read(void *Buffer, int64_t Count)
{
    const int64_t n = std::clamp<int64_t>(static_cast<int64_t>(bytes_.size()) - at_, 0, std::max<int64_t>(Count, 0));
    if (n > 0) {
        std::memcpy(Buffer, bytes_.data() + at_, static_cast<size_t>(n));
        at_ += n;
    }
    return n;
}

int64_t HeldBytesStream::Seek(int64_t Offset, TSeekOrigin Origin)
{
    const int64_t base = Origin == soBeginning ? 0 : Origin == soCurrent ? at_ : static_cast<int64_t>(bytes_.size());
    at_ = std::max<int64_t>(0, base + Offset);
    return at_;
}
