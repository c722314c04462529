/*
 * Reads a small file whole into memory, judging and reading it through one open descriptor.
 * ReadRegularFile opens the path and hands the descriptor to ReadRegularDescriptor, which can also
 * be called directly with a descriptor opened elsewhere. ReadRegularFileOrThrow turns every
 * outcome but a complete read into an exception. On failure the output buffer is left empty, so
 * partial content does not reach the caller.
 */
#include "platform/regular_file.h"

#include "beside/file_io.h"
#include "platform/unique_fd.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString Refusal(const QString &path, const QString &why)
{
    return QStringLiteral("Refused file \"%1\": %2").arg(path, why);
}

QString Failure(const char *what, const QString &path, int error)
{
    // The multi-argument arg() fills all places in one pass, so a path that itself contains "%1"
    // is not taken for a place marker.
    return QStringLiteral("%1 file \"%2\". %3")
        .arg(QLatin1String(what), path, QString::fromLocal8Bit(std::strerror(error)));
}

} // namespace

FileReadResult ReadRegularFile(const QString &path, qint64 cap, QByteArray *bytes, QString *error)
{
    bytes->clear();
    const QByteArray native = QFile::encodeName(path);
    // Non-blocking, so that opening a FIFO with no writer returns at once; the kind is checked on the
    // descriptor itself, so a file swapped in after a stat() cannot slip through.
    const UniqueFd fd(::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) {
        // Copied at once, because later calls may overwrite errno.
        const int why = errno;
        if (why == ENOENT)
            return FileReadResult::Missing;
        *error = Failure("Cannot open", path, why);
        return FileReadResult::Unreadable;
    }
    return ReadRegularDescriptor(fd.get(), path, cap, bytes, error);
}

FileReadResult ReadRegularDescriptor(int fd, const QString &path, qint64 cap, QByteArray *bytes, QString *error)
{
    bytes->clear();
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        *error = Failure("Cannot read", path, errno);
        return FileReadResult::Unreadable;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = Refusal(path, QStringLiteral("not a regular file"));
        return FileReadResult::Refused;
    }
    const QString tooLarge = Refusal(path, QStringLiteral("larger than %1 bytes").arg(cap));
    // A file of exactly `cap` bytes is still accepted.
    if (st.st_size > cap) {
        *error = tooLarge;
        return FileReadResult::Refused;
    }
    // The size may change while we read: read to the cap and one byte beyond, no further.
    bytes->resize(static_cast<qsizetype>(st.st_size));
    qint64 got = 0;
    for (;;) {
        // A full buffer grows by at most 4096 bytes and stops at cap + 1, where the resize changes
        // nothing and the loop ends. With a cap of 100 and a reported size of 40, it grows from 40
        // to 101; if the file has grown to 200 bytes, 101 are read and the check below refuses it.
        if (got == bytes->size())
            bytes->resize(static_cast<qsizetype>(std::min<qint64>(cap + 1, got + 4096)));
        if (got == bytes->size())
            break;
        const ssize_t n = ReadSome(fd, bytes->data() + got, static_cast<size_t>(bytes->size() - got));
        if (n < 0) {
            *error = Failure("Cannot read", path, errno);
            bytes->clear();
            return FileReadResult::Unreadable;
        }
        if (n == 0)
            break;
        got += n;
    }
    if (got > cap) {
        *error = tooLarge;
        bytes->clear();
        return FileReadResult::Refused;
    }
    bytes->resize(static_cast<qsizetype>(got));
    return FileReadResult::Read;
}

QByteArray ReadRegularFileOrThrow(const QString &path, qint64 cap)
{
    QByteArray bytes;
    QString error;
    const FileReadResult read = ReadRegularFile(path, cap, &bytes, &error);
    // ReadRegularFile sets no message for a missing file, so without this the exception would have
    // an empty text.
    if (read == FileReadResult::Missing)
        error = Failure("Cannot open", path, ENOENT);
    if (read != FileReadResult::Read)
        throw std::runtime_error(error.toStdString());
    return bytes;
}
