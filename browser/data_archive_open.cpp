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
    if (ini.ValueExists(QStringLiteral("Archive"), QStringLiteral("Password")))
        return ini.ReadString(QStringLiteral("Archive"), QStringLiteral("Password"), QString());
    return QString::number(kBuildArchivePasswordValue);
}

bool OpenProgramArchive(const QString &exePath, const QString &iniPath)
{
    AssertUiThread("OpenProgramArchive");
    if (g_DataArchive)
        return true;
    std::u16string password = DataArchivePassword(iniPath).toStdU16String();
    try {
        g_DataArchive = OpenDataArchive(exePath.toStdU16String(), password).release();
    } catch (const std::exception &e) {
        password.assign(password.size(), u'\0');
        AppendLog(QStringLiteral("EdgeBrowser1CreateWebViewCompleted Error: ") + QString::fromUtf8(e.what()));
        return false;
    }
    password.assign(password.size(), u'\0');
    AppendLog(QStringLiteral("Data archive opened: ") + exePath);
    return true;
}
