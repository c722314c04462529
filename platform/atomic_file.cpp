#include "platform/atomic_file.h"

#include "platform/fd_write.h"
#include "platform/text_helpers.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

AtomicFileWriter::AtomicFileWriter() = default;

AtomicFileWriter::~AtomicFileWriter() = default;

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
    const QByteArray target = QFile::encodeName(path);
    struct stat old {};
    exists_ = ::stat(target.constData(), &old) == 0;
    mode_ = exists_ ? (old.st_mode & 07777) : newFileMode;
    uid_ = old.st_uid;
    gid_ = old.st_gid;
    if (const int err = file_.Open(target.toStdString(), BesideFile::Kind::Named, mode_); err != 0) {
        if (error)
            *error = ErrnoText(err);
        return false;
    }
    return true;
}

bool AtomicFileWriter::Write(const char *data, size_t size, QString *error)
{
    if (!file_.IsOpen())
        return Fail(EBADF, error);
    if (!WriteAllToFd(file_.Handle(), data, size))
        return Fail(errno, error);
    return true;
}

bool AtomicFileWriter::Seal(QString *error)
{
    if (!file_.IsOpen())
        return Fail(EBADF, error);
    if (sealed_)
        return true;
    // open() applied the umask; the replaced file's mode must survive unchanged, and its owner where we
    // may set it.
    if (exists_ && ::geteuid() == 0) {
        [[maybe_unused]] const int ignored = ::fchown(file_.Handle(), uid_, gid_);
    }
    if (const int err = file_.Seal(exists_ ? static_cast<int>(mode_) : -1); err != 0)
        return Fail(err, error);
    sealed_ = true;
    return true;
}

bool AtomicFileWriter::Commit(QString *error, bool flushFolder)
{
    if (!Seal(error))
        return false;
    const int err = file_.Commit(true, flushFolder);
    sealed_ = false;
    // Only the folder's flush failed: the new file is in place, as a reader will find it.
    if (err != 0 && !file_.Committed())
        return Fail(err, error);
    return true;
}

void AtomicFileWriter::Discard()
{
    sealed_ = false;
    file_.Discard();
}

bool ReplaceFileAtomically(const QString &path, const QByteArray &bytes, QString *error, unsigned newFileMode)
{
    AtomicFileWriter writer;
    return writer.Open(path, error, newFileMode) && writer.Write(bytes, error) && writer.Commit(error);
}

void FlushFolderOf(const QString &path) { SyncFolderOf(QFile::encodeName(path).toStdString()); }

QStringList RemoveStaleTempFiles(const QString &folder)
{
    QStringList removed;
    for (const std::string &path : SweepDeadBesideIn(QFile::encodeName(folder).toStdString()))
        removed.append(QFileInfo(QFile::decodeName(QByteArray::fromStdString(path))).fileName());
    return removed;
}
