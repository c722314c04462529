/*
 * Loops over read and write until the requested bytes have moved or nothing more can. ReadFull
 * takes its bytes through ReadSome, which absorbs EINTR; WriteFull retries inside its own loop.
 */
#include "beside/file_io.h"

#include <cerrno>
#include <unistd.h>

ssize_t ReadSome(int fd, void *buffer, size_t size)
{
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0 || errno != EINTR) {
            return n;
        }
    }
}

size_t ReadFull(int fd, void *buffer, size_t size, int *error)
{
    auto *out = static_cast<char *>(buffer);
    size_t done = 0;
    int failed = 0;
    while (done < size) {
        const ssize_t n = ReadSome(fd, out + done, size - done);
        if (n <= 0) {
            // A return of 0 sets no errno, so a short count with error 0 means the end came first.
            failed = n < 0 ? errno : 0;
            break;
        }
        // With size 10 and a first read of 4, the next asks for 6 at out + 4.
        done += static_cast<size_t>(n);
    }
    if (error != nullptr) {
        *error = failed;
    }
    return done;
}

size_t WriteFull(int fd, const void *data, size_t size, int *error)
{
    const auto *in = static_cast<const char *>(data);
    size_t done = 0;
    int failed = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, in + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A write that returns 0 leaves errno stale, so EIO keeps the short count from looking
            // like success.
            failed = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (error != nullptr) {
        *error = failed;
    }
    // Callers that pass no error pointer still find the cause in errno, EIO included.
    if (failed != 0) {
        errno = failed;
    }
    return done;
}
