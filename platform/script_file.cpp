#include "platform/script_file.h"

#include "platform/errno_text.h"
#include "platform/private_files.h"
#include "platform/program_folder.h"
#include "platform/unique_fd.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Where the descriptor's file stands, as the kernel resolved it when it was opened; empty when it cannot
// be told (the file has no name any more).
QString ResolvedPathOf(int fd)
{
    char target[PATH_MAX];
    const QByteArray link = QByteArray("/proc/self/fd/") + QByteArray::number(fd);
    const ssize_t size = ::readlink(link.constData(), target, sizeof(target) - 1);
    if (size <= 0 || target[0] != '/')
        return QString();
    return QFile::decodeName(QByteArray(target, static_cast<qsizetype>(size)));
}

// True while `path` names the file open as `fd`.
bool NamesTheOpenedFile(const QString &path, int fd)
{
    struct stat named {};
    struct stat opened {};
    return ::stat(QFile::encodeName(path).constData(), &named) == 0 && ::fstat(fd, &opened) == 0 &&
        named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

} // namespace

FileReadResult ReadFileOnlyThisAccountCanChange(const QString &path, qint64 cap, QByteArray *bytes, QString *error,
                                                QString *othersCanChange)
{
    bytes->clear();
    othersCanChange->clear();
    const QString absolute = QDir::cleanPath(QDir::current().absoluteFilePath(path));
    const auto refuse = [&](const QString &why) {
        *othersCanChange = why;
        *error = QStringLiteral("Refused file \"") + path + QStringLiteral("\": ") + why;
        return FileReadResult::Refused;
    };
    // Non-blocking, so that a FIFO with no writer cannot hold the program; the one open of the file.
    const UniqueFd fd(::open(QFile::encodeName(absolute).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) {
        const int err = errno;
        if (err != ENOENT) {
            *error = QStringLiteral("Cannot open file \"") + path + QStringLiteral("\". ") + ErrnoText(err);
            return FileReadResult::Unreadable;
        }
        // Nothing is read; but where another account could make the name, it is not the user's to miss.
        if (QString why = UnsafeWay(absolute); !why.isEmpty())
            return refuse(why);
        return FileReadResult::Missing;
    }
    const QString resolved = ResolvedPathOf(fd.get());
    if (resolved.isEmpty())
        return refuse(absolute + QStringLiteral(" has no name left where it was opened"));
    if (QString why = DescriptorOpenToOtherAccounts(fd.get(), resolved, true); !why.isEmpty())
        return refuse(resolved == absolute ? why : why + QStringLiteral(" (on the way to ") + absolute + u')');
    if (QString why = UnsafeWay(absolute); !why.isEmpty())
        return refuse(why);
    if (resolved != absolute) {
        if (QString why = UnsafeWay(resolved); !why.isEmpty())
            return refuse(why);
    }
    if (!NamesTheOpenedFile(resolved, fd.get()))
        return refuse(resolved + QStringLiteral(" no longer names the file that was opened"));
    return ReadRegularDescriptor(fd.get(), path, cap, bytes, error);
}
