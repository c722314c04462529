#include "cdp/browser_temp_folder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The links Chromium keeps in a profile while a browser holds it.
const char *const kSingletonLinks[] = {"SingletonLock", "SingletonSocket", "SingletonCookie"};

// Whether the profile's lock (a link to "host-pid") names a process that runs now, or one of another
// machine: the profile is then not ours to clear.
bool ProfileHeld(const QString &profile)
{
    char target[512];
    const ssize_t n = ::readlink(QFile::encodeName(QDir(profile).filePath(QStringLiteral("SingletonLock"))).constData(),
                                 target, sizeof target);
    if (n <= 0)
        return false;
    const QString lock = QFile::decodeName(QByteArray(target, static_cast<int>(n)));
    const qsizetype dash = lock.lastIndexOf(u'-');
    char host[256] = {};
    if (dash <= 0 || ::gethostname(host, sizeof host - 1) != 0 || lock.left(dash) != QString::fromLocal8Bit(host))
        return true;
    bool number = false;
    const long pid = lock.mid(dash + 1).toLong(&number);
    return !number || pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

} // namespace

BrowserTempFolder BrowserTempFolder::For(const QString &profile)
{
    BrowserTempFolder folder;
    folder.profile_ = profile;
    const QString inProfile = QDir(profile).filePath(QStringLiteral("tmp"));
    const QByteArray native = QFile::encodeName(inProfile);
    if (native.size() <= kBrowserTempPathMax) {
        // Made in the profile the program made (never through a link), and nowhere else.
        struct stat info;
        if ((::mkdir(native.constData(), 0700) == 0 || errno == EEXIST) && ::lstat(native.constData(), &info) == 0 &&
            S_ISDIR(info.st_mode) && info.st_uid == ::geteuid())
            folder.path_ = inProfile;
        return folder;
    }
    QByteArray name = QFile::encodeName(QDir(QDir::tempPath()).filePath(QStringLiteral("quorvel-browser-XXXXXX")));
    if (::mkdtemp(name.data()))
        folder.path_ = QFile::decodeName(name);
    return folder;
}

void BrowserTempFolder::ClearAfterBrowser() const
{
    if (path_.isEmpty() || ProfileHeld(profile_))
        return;
    for (const char *link : kSingletonLinks) {
        const QString path = QDir(profile_).filePath(QString::fromLatin1(link));
        if (QFileInfo(path).isSymLink())
            QFile::remove(path);
    }
    QDir(path_).removeRecursively();
}
