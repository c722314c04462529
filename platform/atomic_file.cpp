#include "platform/atomic_file.h"

#include "platform/fd_write.h"
#include "platform/unique_fd.h"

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
    const UniqueFd fd(::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd)
        ::fsync(fd.get());
}

} // namespace

AtomicFileWriter::~AtomicFileWriter() { Discard(); }

bool AtomicFileWriter::Fail(int err, QString *error)
{
    Discard();
    if (error)
        *error = ErrnoText(err);
    return false;
}

bool AtomicFileWriter::Open(const QString &path, QString *error, unsigned newFileMode)
{
    Discard();
    target_ = QFile::encodeName(path);
    struct stat old {};
    exists_ = ::stat(target_.constData(), &old) == 0;
    mode_ = exists_ ? (old.st_mode & 07777) : newFileMode;
    uid_ = old.st_uid;
    gid_ = old.st_gid;
    for (int attempt = 0; attempt < 8 && !fd_; ++attempt) {
        const qsizetype slash = target_.lastIndexOf('/');
        temp_ = target_.left(slash + 1) + '.' + target_.mid(slash + 1) + ".tmp-" + TempSuffix();
        fd_.reset(::open(temp_.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode_));
        if (!fd_ && errno != EEXIST)
            break;
    }
    if (!fd_) {
        const int err = errno;
        temp_.clear();
        if (error)
            *error = ErrnoText(err);
        return false;
    }
    return true;
}

bool AtomicFileWriter::Write(const char *data, size_t size, QString *error)
{
    if (!fd_)
        return Fail(EBADF, error);
    if (!WriteAllToFd(fd_.get(), data, size))
        return Fail(errno, error);
    return true;
}

bool AtomicFileWriter::Commit(QString *error)
{
    if (!fd_)
        return Fail(EBADF, error);
    if (exists_) {
        // open() applied the umask; the replaced file's mode must survive unchanged.
        if (::fchmod(fd_.get(), mode_) != 0)
            return Fail(errno, error);
        if (::geteuid() == 0) {
            [[maybe_unused]] const int ignored = ::fchown(fd_.get(), uid_, gid_);
        }
    }
    if (::fsync(fd_.get()) != 0)
        return Fail(errno, error);
    // The close is the write's last chance to report a failure: it is checked before the swap.
    if (fd_.Close() != 0 || ::rename(temp_.constData(), target_.constData()) != 0) {
        const int err = errno;
        ::unlink(temp_.constData());
        temp_.clear();
        if (error)
            *error = ErrnoText(err);
        return false;
    }
    temp_.clear();
    SyncFolderOf(target_);
    return true;
}

void AtomicFileWriter::Discard()
{
    fd_.reset();
    if (!temp_.isEmpty()) {
        ::unlink(temp_.constData());
        temp_.clear();
    }
}

bool ReplaceFileAtomically(const QString &path, const QByteArray &bytes, QString *error, unsigned newFileMode)
{
    AtomicFileWriter writer;
    return writer.Open(path, error, newFileMode) && writer.Write(bytes, error) && writer.Commit(error);
}
