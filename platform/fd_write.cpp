#include "platform/fd_write.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace {

template <class WriteSome> bool WriteAllWith(const void *data, size_t size, WriteSome writeSome)
{
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t n = writeSome(p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

bool WriteAllToFd(int fd, const void *data, size_t size)
{
    return WriteAllWith(data, size, [fd](const char *p, size_t n) { return ::write(fd, p, n); });
}

bool SendAllOnSocket(int fd, const void *data, size_t size)
{
    return WriteAllWith(data, size, [fd](const char *p, size_t n) { return ::send(fd, p, n, MSG_NOSIGNAL); });
}
