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

QString ResolveOutputPath(const QString &given, QString *refusal)
{
    if (HasForbiddenPathChar(given)) {
        *refusal = QString::fromLatin1(kForbiddenPathCharRefusal);
        return QString();
    }
    const QString path = NativePath(given);
    // Only "/" begins an absolute path here (Qt would take ":name" for one of its resources).
    if (path.startsWith(u'/'))
        return path;
    const QString programFolder = AppDir();
    QString resolved = QDir::cleanPath(programFolder + QStringLiteral("out/") + path);
    // Inside the program folder means below it: "out/.." would name the folder itself as the file.
    if (!resolved.startsWith(programFolder) || resolved.size() <= programFolder.size()) {
        *refusal = QStringLiteral("the path ") + given + QStringLiteral(" leads out of the program folder ") +
            programFolder + QStringLiteral(" (a relative path is taken from its out/)");
        return QString();
    }
    // A path that names a folder keeps saying so: the tool then says what it makes of it.
    if (path.endsWith(u'/'))
        resolved += u'/';
    return resolved;
}
