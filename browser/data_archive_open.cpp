/*
 * Opens the data archive that belongs to the executable once and keeps it in the global
 * g_DataArchive. OpenProgramArchive gets the password from DataArchivePassword and reports through
 * its return value: an empty text means an archive is open, and otherwise the text is the line
 * built by MissingPagesLine from the caught exception's message.
 */
#include "browser/data_archive_open.h"

#include "archive/data_archive.h"
#include "platform/ini_file.h"
#include "platform/program_log.h"
#include "platform/ui_thread.h"
#include "quorvel_build/archive_password.h"

#include <exception>

QString DataArchivePassword(const QString &iniPath)
{
    const TIniFile ini(iniPath);
    // The key's presence decides, not its text, so the build's number is not used in place of a
    // Password that is there but blank.
    if (ini.ValueExists(QStringLiteral("Archive"), QStringLiteral("Password")))
        return ini.ReadString(QStringLiteral("Archive"), QStringLiteral("Password"), QString());
    return QString::number(kBuildArchivePasswordValue);
}

QString MissingPagesLine(const QString &exePath, const QString &reason)
{
    return QStringLiteral("the built-in pages are missing: no archive opens behind ") + exePath + QStringLiteral(" (") +
        reason + QStringLiteral(")");
}

QString OpenProgramArchive(const QString &exePath, const QString &iniPath)
{
    AssertUiThread("OpenProgramArchive");
    if (g_DataArchive)
        return QString();
    std::u16string password = DataArchivePassword(iniPath).toStdU16String();
    try {
        // release() gives up the returned owner's hold, so the archive outlives this statement.
        // When the opening throws, the assignment is not reached and a later call tries again.
        g_DataArchive = OpenDataArchive(exePath.toStdU16String(), password).release();
    } catch (const std::exception &e) {
        password.assign(password.size(), u'\0');
        const QString reason = QString::fromUtf8(e.what());
        AppendLog(QStringLiteral("EdgeBrowser1CreateWebViewCompleted Error: ") + reason);
        const QString missing = MissingPagesLine(exePath, reason);
        AppendLog(missing);
        return missing;
    }
    password.assign(password.size(), u'\0');
    AppendLog(QStringLiteral("Data archive opened: ") + exePath);
    return QString();
}
