/*
 * Replaces files by way of a temporary file beside the target, with BesideFile doing the file work
 * and this code adding ownership, mode and error text. A writer goes through Open, any number of
 * Write calls and Commit, which seals first if the caller has not. A failed step goes through
 * Fail, which drops the temporary file, so a later Write or Seal reports EBADF until Open is
 * called again.
 */
#include "platform/atomic_file.h"

#include "platform/errno_text.h"
#include "platform/fd_write.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

QString NotConfirmed(int err)
{
    return QStringLiteral("put in place, but the disk did not confirm it: ") + ErrnoText(err);
}

AtomicFileWriter::AtomicFileWriter() = default;

AtomicFileWriter::~AtomicFileWriter() = default;

// The error number comes in by value, so system calls made by Discard cannot change what is
// reported.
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
    // 07777 keeps the setuid, setgid and sticky bits along with the permissions: a target of mode
    // 0100640 gives 0640.
    mode_ = exists_ ? (old.st_mode & 07777) : newFileMode;
    // For a new file these are zeros from the cleared struct; Seal uses them only when exists_ is
    // set.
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
    // The mode goes in after the change of owner, since fchown can clear setuid and setgid bits. A
    // new file passes -1, as it has no earlier mode to restore.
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
    // Not committed means the target was never replaced, so the temporary file can be dropped.
    if (err != 0 && !file_.Committed())
        return Fail(err, error);
    // Only the folder's flush failed: the new file is in place, but a crash may still take it back, so
    // it is not a file written, as the archive engine and the tools say it too.
    if (err != 0) {
        if (error)
            *error = NotConfirmed(err);
        return false;
    }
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
    // The first failing step ends the chain with its own error text.
    return writer.Open(path, error, newFileMode) && writer.Write(bytes, error) && writer.Commit(error);
}

bool FlushFolderOf(const QString &path, QString *error)
{
    const int err = SyncFolderOf(QFile::encodeName(path).toStdString());
    if (err != 0 && error)
        *error = NotConfirmed(err);
    return err == 0;
}

QStringList RemoveStaleTempFiles(const QString &folder)
{
    QStringList removed;
    for (const std::string &path : SweepDeadBesideIn(QFile::encodeName(folder).toStdString()))
        removed.append(QFileInfo(QFile::decodeName(QByteArray::fromStdString(path))).fileName());
    return removed;
}
