#include "pagetools/tool_paths.h"

#include "platform/app_paths.h"

#include <QDir>

bool HasForbiddenPathChar(const QString &path)
{
    for (const QChar c : path)
        if (c.unicode() < 32 || c == u'"' || c == u'<' || c == u'>' || c == u'|')
            return true;
    return false;
}

QString PathFolderPart(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(u'/');
    return slash < 0 ? QString() : path.left(slash + 1);
}

QString EnsureOutFolder()
{
    const QString folder = AppDir() + QStringLiteral("out");
    if (!QDir(folder).exists())
        QDir().mkpath(folder);
    return folder;
}
