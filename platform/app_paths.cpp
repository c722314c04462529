#include "platform/app_paths.h"

#include <filesystem>
#include <system_error>

QString AppDir()
{
    static const QString dir = [] {
        std::error_code ec;
        const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec)
            return QStringLiteral("./");
        return QString::fromStdString(exe.parent_path().string()) + u'/';
    }();
    return dir;
}

QString NativePath(const QString &path)
{
    QString native = path;
    native.replace(u'\\', u'/');
    return native;
}
