#pragma once

#include <QByteArray>
#include <QString>

// Reading a small file that comes from the user's folder (settings, tokens, command scripts): only a
// regular file is read, and only up to a cap, so that a FIFO, a device behind a symlink or a huge file
// can neither stall nor flood the reader. Any thread.

enum class FileReadResult {
    Read,       // `bytes` holds the whole file
    Missing,    // nothing is there (a dangling symlink included)
    Refused,    // there is something, but not a regular file, or larger than the cap
    Unreadable, // a regular file that could not be opened or read
};

// Reads the whole file at `path` (symlinks followed) into `bytes`. Every result but Read and Missing sets
// `error` to a message naming the path: "Refused file \"<path>\": not a regular file" / ": larger than
// <cap> bytes", or "Cannot open file \"<path>\". <reason>" / "Cannot read file ...". Never blocks on a
// FIFO or a device.
FileReadResult ReadRegularFile(const QString &path, qint64 cap, QByteArray *bytes, QString *error);

// The same for a file already open as `fd` (opened non-blocking; `path` names it in the messages): judged
// and read on that descriptor alone, from where it stands.
FileReadResult ReadRegularDescriptor(int fd, const QString &path, qint64 cap, QByteArray *bytes, QString *error);

// ReadRegularFile for callers that report failures as exceptions: the whole file, or std::runtime_error
// with the message above ("Cannot open file \"<path>\". No such file or directory" when it is missing).
QByteArray ReadRegularFileOrThrow(const QString &path, qint64 cap);
