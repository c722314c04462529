/*
 * Claims a folder by taking a lock on a file inside it and keeping the descriptor in fd_; a
 * process that finds the lock taken reads the holder's id from the same file.
 */
#include "platform/instance_lock.h"

#include "platform/private_files.h"

#include <QDir>

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

InstanceLock::Outcome InstanceLock::Claim(const QString &folder, QString *holder)
{
    QString error;
    UniqueFd fd = OpenPrivateFile(QDir(folder).filePath(QStringLiteral("quorvel.lock")), O_RDWR, &error);
    if (!fd) {
        *holder = error;
        return Outcome::Failed;
    }
    // LOCK_NB makes a taken lock fail at once with EWOULDBLOCK instead of waiting.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
            *holder = QStringLiteral("Cannot lock \"") + QDir(folder).filePath(QStringLiteral("quorvel.lock")) +
                QStringLiteral("\". ") + QString::fromLocal8Bit(std::strerror(errno));
            return Outcome::Failed;
        }
        char text[32] = {};
        const ssize_t n = ::pread(fd.get(), text, sizeof text - 1, 0);
        const QString pid = n > 0 ? QString::fromLatin1(text, static_cast<int>(n)).trimmed() : QString();
        bool number = false;
        pid.toLongLong(&number);
        *holder = number ? pid : QString();
        return Outcome::Busy;
    }
    const QByteArray pid = QByteArray::number(::getpid()) + '\n';
    // Reached only with the lock held, so a Busy claim leaves the id alone. Emptying the file
    // first keeps digits of a longer old id from trailing the new one.
    if (::ftruncate(fd.get(), 0) == 0) {
        [[maybe_unused]] const ssize_t written =
            ::pwrite(fd.get(), pid.constData(), static_cast<size_t>(pid.size()), 0);
    }
    fd_ = std::move(fd);
    return Outcome::Held;
}
