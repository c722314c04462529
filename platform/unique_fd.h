#pragma once

#include <cerrno>
#include <utility>

#include <unistd.h>

// An owned file descriptor: closed exactly once, when its owner resets it or ends, on every way out.
// Move-only. A close made by reset() or the destructor keeps errno as it was, so the error of the call
// that failed just before survives the clean-up. Where the close's own result matters (a write's last
// chance to report a full disk), Close() returns it. One owner at a time; any thread.
class UniqueFd
{
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }

    // Gives the descriptor up without closing it; the caller owns it from then on.
    [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

    // Closes the descriptor held (if any) and takes `fd`.
    void reset(int fd = -1) noexcept
    {
        const int old = std::exchange(fd_, fd);
        if (old >= 0) {
            const int saved = errno;
            ::close(old);
            errno = saved;
        }
    }

    // Closes now: 0, or -1 with errno set when the close failed (the descriptor is gone either way).
    // 0 when nothing is held.
    int Close() noexcept { return fd_ < 0 ? 0 : ::close(release()); }

private:
    int fd_ = -1;
};

// The two ends of a pipe or a socket pair.
struct UniqueFdPair {
    UniqueFd first;
    UniqueFd second;
};

// pipe2(`flags`): first is the read end. False with errno set when it failed.
bool OpenPipe(UniqueFdPair &ends, int flags);

// socketpair(AF_UNIX, `type`, 0). False with errno set when it failed.
bool OpenSocketPair(UniqueFdPair &ends, int type);
