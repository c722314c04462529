#include "browser/navigation_guard.h"

#include <QLocale>

namespace {

const char *const kRefusedPrefixes[] = {"view-source:", "devtools:", "edge:", "chrome:", "javascript:"};

} // namespace

QString TrimControl(const QString &text)
{
    qsizetype first = 0;
    qsizetype last = text.size();
    while (first < last && text.at(first).unicode() <= 32)
        ++first;
    while (last > first && text.at(last - 1).unicode() <= 32)
        --last;
    return text.mid(first, last - first);
}

bool IsRefusedAddress(const QString &address)
{
    const QString lowered = QLocale().toLower(TrimControl(address));
    for (const char *prefix : kRefusedPrefixes) {
        if (lowered.startsWith(QLatin1String(prefix)))
            return true;
    }
    return false;
}

QString OpenedFileUrl(const QString &path)
{
    QString url = QStringLiteral("file:///") + path;
    // A path that is already absolute ("/home/...") must not give four slashes.
    if (path.startsWith(QLatin1Char('/')))
        url = QStringLiteral("file://") + path;
    url.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return url;
}
