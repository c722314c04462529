#pragma once

#include <cstddef>

// Writes all `size` bytes to `fd`, resuming after a signal or a short write. False on an error, with
// errno telling which. Only async-signal-safe calls: a forked child may use it before its exec.
bool WriteAllToFd(int fd, const void *data, size_t size);
// The same on a socket, without SIGPIPE when the peer has gone.
bool SendAllOnSocket(int fd, const void *data, size_t size);
