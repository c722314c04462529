#include "platform/atomic_file.h"

#include "platform/fd_write.h"
#include "platform/text_helpers.h"
#include "platform/unique_fd.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QByteArray TempSuffix()
{
    unsigned char random[8];
    if (RAND_bytes(random, sizeof random) != 1)
        return QByteArray::number(::getpid()) + '-' + QByteArray::number(static_cast<qlonglong>(::time(nullptr)));
    return QByteArray(reinterpret_cast<const char *>(random), sizeof random).toHex();
}

// Takes the writer's lock on a temporary file just made, and checks that its name still leads to it (a
// clean-up may have removed it before the lock was taken).
bool LockedAndStillNamed(int fd, const QByteArray &path)
{
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        return false;
    struct stat held {
    }, named{};
    return ::fstat(fd, &held) == 0 && ::stat(path.constData(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino;
}

// ".<name>.tmp-" and 16 lower-case hexadecimal digits: a temporary file that AtomicFileWriter named.
bool IsWritersTempName(const QString &name)
{
    static const QRegularExpression pattern(QStringLiteral("^\\..+\\.tmp-[0-9a-f]{16}$"),
                                            QRegularExpression::DotMatchesEverythingOption);
    return pattern.match(name).hasMatch();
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
    if (exists_ && S_ISDIR(old.st_mode)) {
        // The rename would fail only at the end, after the work (and beside other files swapped in).
        if (error)
            *error = ErrnoText(EISDIR);
        return false;
    }
    mode_ = exists_ ? (old.st_mode & 07777) : newFileMode;
    uid_ = old.st_uid;
    gid_ = old.st_gid;
    for (int attempt = 0; attempt < 8 && !fd_; ++attempt) {
        const qsizetype slash = target_.lastIndexOf('/');
        temp_ = target_.left(slash + 1) + '.' + target_.mid(slash + 1) + ".tmp-" + TempSuffix();
        fd_.reset(::open(temp_.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode_));
        if (!fd_ && errno != EEXIST)
            break;
        // Locked for as long as it is written: a start's clean-up takes only the files nobody holds. One
        // that went between the open and the lock is not ours any more: another name is taken.
        if (fd_ && !LockedAndStillNamed(fd_.get(), temp_)) {
            fd_.reset();
            errno = EEXIST;
        }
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

bool AtomicFileWriter::Seal(QString *error)
{
    if (!fd_)
        return Fail(EBADF, error);
    if (sealed_)
        return true;
    if (exists_) {
        // open() applied the umask; the replaced file's mode must survive unchanged.
        if (::fchmod(fd_.get(), mode_) != 0)
            return Fail(errno, error);
        if (::geteuid() == 0) {
            [[maybe_unused]] const int ignored = ::fchown(fd_.get(), uid_, gid_);
        }
    }
    // The write's last chance to report a failure (a full disk, an I/O error) comes before the swap. The
    // descriptor stays open, and the file locked, until the rename.
    if (::fsync(fd_.get()) != 0)
        return Fail(errno, error);
    sealed_ = true;
    return true;
}

bool AtomicFileWriter::Commit(QString *error)
{
    if (!Seal(error))
        return false;
    if (::rename(temp_.constData(), target_.constData()) != 0) {
        const int err = errno;
        return Fail(err, error);
    }
    temp_.clear();
    fd_.reset();
    sealed_ = false;
    SyncFolderOf(target_);
    return true;
}

void AtomicFileWriter::Discard()
{
    sealed_ = false;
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

QStringList RemoveStaleTempFiles(const QString &folder)
{
    QStringList removed;
    const QDir dir(folder);
    for (const QString &name : dir.entryList({QStringLiteral(".*.tmp-*")}, QDir::Files | QDir::Hidden | QDir::System)) {
        if (!IsWritersTempName(name))
            continue;
        const QByteArray path = QFile::encodeName(dir.filePath(name));
        const UniqueFd fd(::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
            continue;
        // A writer that still lives holds its lock; a killed one's lock went with it.
        if (!LockedAndStillNamed(fd.get(), path))
            continue;
        if (::unlink(path.constData()) == 0)
            removed.append(name);
    }
    return removed;
}
