#include "platform/program_folder.h"

#include "platform/app_paths.h"
#include "platform/own_file.h"
#include "platform/private_files.h"

#include <QDir>
#include <QFile>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace {

const char *const kDataFolders[] = {"log",     "output", "out",       "tmp",         "www",         "www/fmt",
                                    "include", "format", "downloads", "log_chatgpt", "edge_profile"};
const char *const kStartFiles[] = {"config.ini", "token.txt", "cmd.txt"};

QString Environment(const char *name) { return QFile::decodeName(qgetenv(name)); }

QString UserHome()
{
    if (const QString home = Environment("HOME"); !home.isEmpty())
        return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd *found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return QFile::decodeName(found->pw_dir);
    return QString();
}

QString AsFolder(const QString &path) { return QDir::cleanPath(QDir::current().absoluteFilePath(path)) + u'/'; }

// Why what a walk found on the way (a folder, a link or an entry) lets other accounts change the path.
QString FoundOnTheWay(const std::string &culprit)
{
    const QString name = QFile::decodeName(QByteArray::fromStdString(culprit));
    const QString why = OpenToOtherAccounts(name, true);
    return why.isEmpty() ? name + QStringLiteral(" can be changed by other accounts") : why;
}

} // namespace

ProgramFolderSources ProcessProgramFolderSources(const QString &option)
{
    return {.option = option,
            .environment = Environment("QUORVEL_HOME"),
            .executableDir = ExecutableDir(),
            .dataHome = Environment("XDG_DATA_HOME"),
            .home = UserHome()};
}

QString ChooseProgramFolder(const ProgramFolderSources &sources)
{
    if (!sources.option.isEmpty())
        return AsFolder(sources.option);
    if (!sources.environment.isEmpty())
        return AsFolder(sources.environment);
    if (!IsInstalledProgramFolder(sources.executableDir))
        return AsFolder(sources.executableDir);
    const QString dataHome =
        QDir::isAbsolutePath(sources.dataHome) ? sources.dataHome : sources.home + QStringLiteral("/.local/share");
    return AsFolder(dataHome + QStringLiteral("/quorvel"));
}

bool IsInstalledProgramFolder(const QString &executableDir)
{
    const QString folder = QDir::cleanPath(executableDir);
    if (folder.startsWith(QLatin1String("/usr/")) || QDir(folder).dirName() == QLatin1String("bin"))
        return true;
    if (::access(QFile::encodeName(folder).constData(), W_OK) == 0)
        return false;
    // A folder that holds the user's own set-up is theirs, though they cannot write it now (a read-only
    // mount): taking another folder would run a fresh set-up there instead of theirs.
    for (const char *name : kStartFiles) {
        struct stat st {};
        if (::lstat(QFile::encodeName(QDir(folder).filePath(QLatin1String(name))).constData(), &st) == 0 &&
            st.st_uid == ::geteuid())
            return false;
    }
    return true;
}

QString UnsafeWay(const QString &path)
{
    const QString absolute = QDir::cleanPath(QDir::current().absoluteFilePath(path));
    const std::string onTheWay = PathOthersCanChangeOnTheWay(QFile::encodeName(absolute).toStdString());
    if (onTheWay.empty())
        return QString();
    const QString why = FoundOnTheWay(onTheWay);
    return QFile::decodeName(QByteArray::fromStdString(onTheWay)) == absolute
        ? why
        : why + QStringLiteral(" (on the way to ") + absolute + u')';
}

QString UnsafePath(const QString &path)
{
    if (QString way = UnsafeWay(path); !way.isEmpty())
        return way;
    return OpenToOtherAccounts(QDir::cleanPath(QDir::current().absoluteFilePath(path)), true);
}

QString UnsafeProgramFolder(const QString &folder)
{
    const QDir base(folder);
    // A folder on the way that others can change lets them rename the program folder away and put
    // their own in its place while the program runs.
    if (const std::string onTheWay = FolderOthersCanChangeOnTheWay(QFile::encodeName(base.path()).toStdString());
        !onTheWay.empty())
        return FoundOnTheWay(onTheWay);
    if (QString why = OpenToOtherAccounts(base.path(), true); !why.isEmpty())
        return why;
    // What the program makes here (its settings' writes, a data folder it creates) inherits the folder's
    // default access list: one that grants another account write hands it that file or folder.
    if (QString why = DefaultListOpenToOthers(base.path()); !why.isEmpty())
        return why;
    // Only what the program would use counts: a device or a FIFO in a start file's place is refused
    // when it is read, and a file in a folder's place fails where the program writes into it. What is
    // there is judged where it leads: a data folder linked into a folder of another account's is that
    // account's to swap for its own while the program runs.
    const auto openAs = [&](const char *name, mode_t kind) {
        const QString path = base.filePath(QLatin1String(name));
        const QByteArray native = QFile::encodeName(path);
        struct stat st {};
        if (::lstat(native.constData(), &st) != 0)
            return QString();
        if (::stat(native.constData(), &st) == 0 && (st.st_mode & S_IFMT) != kind)
            return QString();
        return UnsafePath(path);
    };
    for (const char *name : kDataFolders) {
        if (QString why = openAs(name, S_IFDIR); !why.isEmpty())
            return why;
        if (QString why = DefaultListOpenToOthers(base.filePath(QLatin1String(name))); !why.isEmpty())
            return why;
    }
    for (const char *name : kStartFiles)
        if (QString why = openAs(name, S_IFREG); !why.isEmpty())
            return why;
    return QString();
}

QStringList StartFilesOpenToOthers(const QString &folder)
{
    QStringList lines;
    for (const char *name : kStartFiles)
        if (QString why = OpenToOtherAccounts(QDir(folder).filePath(QLatin1String(name)), false); !why.isEmpty())
            lines.append(why);
    return lines;
}
