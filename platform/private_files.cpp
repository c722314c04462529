#include "platform/private_files.h"

#include <QFile>

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr mode_t kOthers = S_IRWXG | S_IRWXO;

// nftw gives its callback no context of ours; the walks are short and run on one thread at a time.
thread_local QStringList *t_failures = nullptr;

int Tighten(const char *path, const struct stat *st, int type, FTW *)
{
    if (type == FTW_SL || type == FTW_SLN || st->st_uid != ::geteuid() || (st->st_mode & kOthers) == 0)
        return 0;
    if (::chmod(path, st->st_mode & 07777 & ~kOthers) != 0 && t_failures)
        t_failures->append(QFile::decodeName(path) + QStringLiteral(": ") +
                           QString::fromLocal8Bit(std::strerror(errno)));
    return 0; // one entry that cannot be changed does not stop the others
}

} // namespace

void KeepNewFilesPrivate() { ::umask(kOthers); }

QStringList MakeFoldersPrivate(const QStringList &folders)
{
    QStringList failures;
    t_failures = &failures;
    for (const QString &folder : folders) {
        const QByteArray path = QFile::encodeName(folder);
        struct stat st {};
        if (path.isEmpty() || ::lstat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        ::nftw(path.constData(), Tighten, 16, FTW_PHYS | FTW_MOUNT);
    }
    t_failures = nullptr;
    return failures;
}
