/*
 * Keeps the program folder in one function-local string, which starts as the executable's folder
 * and which SetAppDir overwrites.
 */
#include "platform/app_paths.h"

#include <filesystem>
#include <system_error>

namespace {

// Written once by SetAppDir before other threads exist; read-only afterwards.
QString &ProgramFolder()
{
    static QString folder = ExecutableDir();
    return folder;
}

} // namespace

QString ExecutableDir()
{
    static const QString dir = [] {
        std::error_code ec;
        const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        // Without a readable link the folder is "./", which follows the process's current
        // directory.
        if (ec)
            return QStringLiteral("./");
        return QString::fromStdString(exe.parent_path().string()) + u'/';
    }();
    return dir;
}

QString AppDir() { return ProgramFolder(); }

void SetAppDir(const QString &dir) { ProgramFolder() = dir.endsWith(u'/') ? dir : dir + u'/'; }

// Only separators change: "log\a.txt" becomes "log/a.txt".
QString NativePath(const QString &path)
{
    QString native = path;
    native.replace(u'\\', u'/');
    return native;
}
