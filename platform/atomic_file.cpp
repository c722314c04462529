#include "platform/atomic_file.h"

#include "platform/fd_write.h"

#include <QFile>

#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString ErrnoText(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

QByteArray TempSuffix()
{
    unsigned char random[8];
    if (RAND_bytes(random, sizeof random) != 1)
        return QByteArray::number(::getpid()) + '-' + QByteArray::number(static_cast<qlonglong>(::time(nullptr)));
    return QByteArray(reinterpret_cast<const char *>(random), sizeof random).toHex();
}

void SyncFolderOf(const QByteArray &path)
{
    const qsizetype slash = path.lastIndexOf('/');
    const QByteArray folder = slash < 0 ? QByteArray(".") : (slash == 0 ? QByteArray("/") : path.left(slash));
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

bool ReplaceFileAtomically(const QString &path, const QByteArray &bytes, QString *error)
{
    const QByteArray target = QFile::encodeName(path);
    struct stat old {};
    const bool exists = ::stat(target.constData(), &old) == 0;
    const mode_t mode = exists ? (old.st_mode & 07777) : 0666;

    QByteArray temp;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        const qsizetype slash = target.lastIndexOf('/');
        temp = target.left(slash + 1) + '.' + target.mid(slash + 1) + ".tmp-" + TempSuffix();
        fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        if (error)
            *error = ErrnoText(errno);
        return false;
    }

    bool ok = WriteAllToFd(fd, bytes.constData(), static_cast<size_t>(bytes.size()));
    int err = ok ? 0 : errno;
    if (ok && exists) {
        // open() applied the umask; the replaced file's mode must survive unchanged.
        if (::fchmod(fd, mode) != 0) {
            ok = false;
            err = errno;
        } else if (::geteuid() == 0) {
            [[maybe_unused]] const int ignored = ::fchown(fd, old.st_uid, old.st_gid);
        }
    }
    if (ok && ::fsync(fd) != 0) {
        ok = false;
        err = errno;
    }
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && ::rename(temp.constData(), target.constData()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(temp.constData());
        if (error)
            *error = ErrnoText(err);
        return false;
    }
    SyncFolderOf(target);
    return true;
}
