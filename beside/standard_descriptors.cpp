#include "beside/standard_descriptors.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

bool OpenStandardDescriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        // The lowest free number is the closed one: those below it are open already. Opened the other way
        // round (input for writing, outputs for reading), as gnulib's stdopen does: a read from a closed
        // input and a write to a closed output then fail (EBADF) as they did, instead of reading nothing
        // or swallowing every byte with success.
        const int opened = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
        if (opened < 0) {
            return false;
        }
        if (opened != fd) {
            ::close(opened);
            errno = EBADF;
            return false;
        }
    }
    return true;
}
