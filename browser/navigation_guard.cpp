/*
 * Holds two pure text rules for addresses: a prefix test that refuses some of them, and the
 * building of a file URL from a path.
 */
#include "browser/navigation_guard.h"
#include "platform/text_helpers.h"

#include <QLocale>

namespace {

// Entries must be lower case, since they are compared with the lowered address. The colon keeps a
// host such as edge.example from matching.
const char *const kRefusedPrefixes[] = {"view-source:", "devtools:", "edge:", "chrome:", "javascript:"};

} // namespace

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
