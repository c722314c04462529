#pragma once

#include <cstddef>
#include <sys/types.h>

// The reads and writes on a descriptor (a file, a pipe, a terminal) that every module makes, in one
// place: each resumes after a signal (EINTR) and after a short count, so that no caller keeps a loop of
// its own for either. Errors are errno values. Only async-signal-safe calls: a forked child may use them
// before its exec. The steps that change the disk's names and flushes (making a file, a rename, a
// flush) are those of beside_file.h, with their test hook.

// One read of up to `size` bytes, tried again after a signal: the count (0 at the end), or -1 with errno.
ssize_t ReadSome(int fd, void *buffer, size_t size);
// Reads until `size` bytes are in or the end comes: the count read. `error` (when given) gets 0, or the
// errno of the read that failed after that count.
size_t ReadFull(int fd, void *buffer, size_t size, int *error = nullptr);
// Writes all `size` bytes: the count written, `size` unless a write failed (`error` then gets its errno,
// EIO for one that took nothing; else 0).
size_t WriteFull(int fd, const void *data, size_t size, int *error = nullptr);
