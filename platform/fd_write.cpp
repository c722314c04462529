/*
 * Writes whole buffers to a descriptor or a socket and reports success only when every byte was
 * taken.
 */
#include "platform/fd_write.h"

#include "beside/file_io.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

bool WriteAllToFd(int fd, const void *data, size_t size) { return WriteFull(fd, data, size) == size; }

bool SendAllOnSocket(int fd, const void *data, size_t size)
{
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // A return of 0 fails too, as retrying it could loop without progress.
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}
