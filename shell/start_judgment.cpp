#include "shell/start_judgment.h"

#include "platform/ini_file.h"
#include "platform/private_files.h"
#include "platform/program_folder.h"
#include "platform/program_log.h"
#include "platform/regular_file.h"
#include "platform/x11_windows.h"
#include "scripting/command_file.h"
#include "scripting/token_store.h"

#include <QDate>
#include <QFile>
#include <QFileInfo>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

QString Setting(const char *name)
{
    const char *value = std::getenv(name);
    return value ? QString::fromLocal8Bit(value) : QString();
}

// A Wayland compositor listens on $XDG_RUNTIME_DIR/$WAYLAND_DISPLAY (or on the path the name is).
bool WaylandAnswers(const QString &name)
{
    const QString runtime = Setting("XDG_RUNTIME_DIR");
    if (!name.startsWith(u'/') && runtime.isEmpty())
        return false;
    const QByteArray path = QFile::encodeName(name.startsWith(u'/') ? name : runtime + u'/' + name);
    sockaddr_un address{};
    if (path.size() >= static_cast<qsizetype>(sizeof(address.sun_path)))
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool answers = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0;
    ::close(fd);
    return answers;
}

const QString kBrowserSection = QStringLiteral("Browser");

} // namespace

DisplayJudgment JudgeDisplay(bool unattended)
{
    if (!Setting("QT_QPA_PLATFORM").isEmpty())
        return {};
    const QString x11 = Setting("DISPLAY");
    const QString wayland = Setting("WAYLAND_DISPLAY");
    if (x11.isEmpty() && wayland.isEmpty())
        return {DisplayChoice::NoDisplay, QString()};
    if ((!x11.isEmpty() && X11DisplayAnswers()) || (!wayland.isEmpty() && WaylandAnswers(wayland)))
        return {};
    QStringList named;
    if (!x11.isEmpty())
        named.append(QStringLiteral("DISPLAY=") + x11);
    if (!wayland.isEmpty())
        named.append(QStringLiteral("WAYLAND_DISPLAY=") + wayland);
    const QString dead = QStringLiteral("no display answers at ") + named.join(QStringLiteral(" or "));
    if (unattended)
        return {DisplayChoice::DeadOffscreen, dead + QStringLiteral(": the unattended run goes on without a window")};
    return {DisplayChoice::DeadRefused,
            dead +
                QStringLiteral(": start the program where that display runs, or without DISPLAY and "
                               "WAYLAND_DISPLAY to run it without a window")};
}

void ApplyDisplayChoice(const DisplayJudgment &judgment)
{
    if (judgment.choice == DisplayChoice::NoDisplay || judgment.choice == DisplayChoice::DeadOffscreen)
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

QString NoStepsLine(const QString &cmdPath, bool missing)
{
    return QStringLiteral("LoadCmdFile - Error ") + cmdPath +
        (missing ? QStringLiteral(" is missing")
                 : QStringLiteral(" holds no step (only blank lines and comments): nothing to run"));
}

QString UnreadableSettingsRefusal(const QString &programFolder)
{
    QByteArray bytes;
    QString why;
    switch (ReadRegularFile(programFolder + QStringLiteral("config.ini"), kIniFileCap, &bytes, &why)) {
    case FileReadResult::Read:
    case FileReadResult::Missing:
        return {};
    case FileReadResult::Refused:
    case FileReadResult::Unreadable:
        break;
    }
    return QStringLiteral("LoadAppConfig - Error ") + why +
        QStringLiteral("; a start cannot go on without its settings (nor know whether it should end by itself)");
}

QString UnattendedStartRefusal(const QString &programFolder)
{
    const TIniFile ini(programFolder + QStringLiteral("config.ini"));
    bool unattended = false;
    bool startsItself = false;
    {
        const IniReadPass pass(ini);
        unattended = ini.ReadInteger(kBrowserSection, QStringLiteral("Quit"), 0) == 1;
        startsItself = ini.ReadInteger(kBrowserSection, QStringLiteral("AutoStartCDP"), 0) == 1;
    }
    if (!unattended)
        return {};
    // Tags the run fills from tokens it never read would pass for empty ones.
    if (const QString tokenPath = programFolder + QStringLiteral("token.txt"); QFileInfo::exists(tokenPath)) {
        QByteArray bytes;
        QString why;
        const FileReadResult read = ReadRegularFile(tokenPath, kTokenFileCap, &bytes, &why);
        if (read == FileReadResult::Refused || read == FileReadResult::Unreadable)
            return QStringLiteral("LoadTokenList - Error ") + why;
    }
    const QString cmdPath = programFolder + QStringLiteral("cmd.txt");
    if (!QFileInfo::exists(cmdPath))
        return startsItself ? NoStepsLine(cmdPath, true) : QString();
    try {
        const QStringList lines = ReadUtf8Lines(cmdPath);
        if (startsItself && ParseCommandLines(lines, 0).empty())
            return NoStepsLine(cmdPath, false);
    } catch (const std::exception &e) {
        return QStringLiteral("LoadCmdFile - Error ") + QString::fromUtf8(e.what());
    }
    return {};
}

QStringList StartWarnings(const QString &programFolder, const QString &logPath)
{
    QStringList open = StartFilesOpenToOthers(programFolder);
    if (const QString log = OpenToOtherAccounts(logPath, false); !log.isEmpty())
        open.append(log);
    QStringList lines;
    for (const QString &line : open)
        lines.append(QStringLiteral("Warning: ") + line);
    // Neither browser can start its sandbox under root (the program turns both off then): a page that
    // breaks out of its renderer has the whole machine.
    if (::geteuid() == 0)
        lines.append(QStringLiteral("Warning: running as root: both browsers run without their sandbox"));
    return lines;
}

QString DayLogPath(const QString &programFolder)
{
    return programFolder + QStringLiteral("log/") + QDate::currentDate().toString(QStringLiteral("yyyyMMdd")) +
        QStringLiteral(".txt");
}

void LogAheadOfTheWindow(const QString &programFolder, const QStringList &lines)
{
    // One level, private, as the main window makes it.
    ::mkdir(QFile::encodeName(programFolder + QStringLiteral("log/")).constData(), 0700);
    const QString path = DayLogPath(programFolder);
    if (!OpenLogFile(path))
        return;
    const int saveLog = g_SaveLog.exchange(1);
    for (const QString &line : lines)
        AppendLog(line);
    g_SaveLog = saveLog;
    CloseLogFile();
}
