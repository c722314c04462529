#include "shell/start_judgment.h"

#include "beside/file_io.h"
#include "platform/abandonable_question.h"
#include "platform/app_paths.h"
#include "platform/ini_file.h"
#include "platform/private_files.h"
#include "platform/program_folder.h"
#include "platform/program_log.h"
#include "platform/regular_file.h"
#include "platform/unique_fd.h"
#include "platform/x11_windows.h"
#include "scripting/command_file.h"
#include "scripting/token_store.h"
#include "shell/run_report.h"

#include <QDate>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <tuple>
#include <unistd.h>
#include <utility>

namespace {

QString Setting(const char *name)
{
    const char *value = std::getenv(name);
    return value ? QString::fromLocal8Bit(value) : QString();
}

// The path a Wayland compositor listens on: $XDG_RUNTIME_DIR/$WAYLAND_DISPLAY, or the path the name is;
// empty when there is none to ask.
QByteArray WaylandSocketPath(const QString &name)
{
    const QString runtime = Setting("XDG_RUNTIME_DIR");
    if (!name.startsWith(u'/') && runtime.isEmpty())
        return {};
    return QFile::encodeName(name.startsWith(u'/') ? name : runtime + u'/' + name);
}

// True when the compositor at `path` takes a connection and answers a round trip (wl_display.sync, whose
// callback it must call): a compositor that only accepts would hold Qt's own connection for ever. Blocks
// until it answers; asked where the wait can be abandoned.
bool WaylandAnswers(const QByteArray &path)
{
    sockaddr_un address{};
    if (path.isEmpty() || path.size() >= static_cast<qsizetype>(sizeof(address.sun_path)))
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
    const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0)
        return false;
    // wl_display (object 1) request 0, sync, 12 bytes, with the new callback's id 2; in host byte order.
    const std::uint32_t sync[3] = {1, (12u << 16) | 0u, 2};
    if (WriteFull(fd.get(), sync, sizeof sync) != sizeof sync)
        return false;
    // Any message back is an answer: a message header is 8 bytes.
    unsigned char reply[8];
    return ReadFull(fd.get(), reply, sizeof reply) == sizeof reply;
}

// How long a display may take to answer the start's question. One that answers does so within
// milliseconds, a remote one over a slow link within a second or two.
constexpr std::chrono::seconds kDisplayAnswerBound{10};
// A display still silent after this long is said to be waited for.
constexpr std::chrono::seconds kSayWaitingAfter{1};

const QString kBrowserSection = QStringLiteral("Browser");

} // namespace

DisplayJudgment JudgeDisplay(bool unattended, const std::stop_token &stop)
{
    if (!Setting("QT_QPA_PLATFORM").isEmpty())
        return {};
    const QString x11 = Setting("DISPLAY");
    const QString wayland = Setting("WAYLAND_DISPLAY");
    if (x11.isEmpty() && wayland.isEmpty())
        return {DisplayChoice::NoDisplay, QString(), {}};
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + kDisplayAnswerBound;
    // Both are asked at once; each answers, refuses or stays silent on its own.
    std::optional<AbandonableQuestion> x11Asked, waylandAsked;
    if (!x11.isEmpty())
        x11Asked.emplace(X11DisplayAnswers);
    if (!wayland.isEmpty())
        waylandAsked.emplace([path = WaylandSocketPath(wayland)] { return WaylandAnswers(path); });
    QStringList named;
    if (!x11.isEmpty())
        named.append(QStringLiteral("DISPLAY=") + x11);
    if (!wayland.isEmpty())
        named.append(QStringLiteral("WAYLAND_DISPLAY=") + wayland);

    bool saidWaiting = false;
    QStringList silent, unanswered;
    const auto await = [&](AbandonableQuestion &question) {
        auto outcome = question.WaitUntil(std::min(until, start + kSayWaitingAfter), stop);
        if (outcome == AbandonableQuestion::Outcome::NoAnswer && std::chrono::steady_clock::now() < until) {
            if (!saidWaiting)
                EchoStartupError(QStringLiteral("waiting up to %1 s for the display at %2 to answer (the start of "
                                                "the program folder %3); stop it with Ctrl-C or `kill %4`")
                                     .arg(QString::number(kDisplayAnswerBound.count()),
                                          named.join(QStringLiteral(" or ")), AppDir(), QString::number(::getpid())));
            saidWaiting = true;
            outcome = question.WaitUntil(until, stop);
        }
        return outcome;
    };
    for (auto [question, variable, value] : {std::tuple{&x11Asked, QStringLiteral("DISPLAY"), x11},
                                             std::tuple{&waylandAsked, QStringLiteral("WAYLAND_DISPLAY"), wayland}}) {
        if (!question->has_value())
            continue;
        switch (await(**question)) {
        case AbandonableQuestion::Outcome::Yes:
            // The first that answers is the display; one not asked yet is left as it is.
            return {DisplayChoice::Given, QString(), unanswered};
        case AbandonableQuestion::Outcome::Stopped:
            return {DisplayChoice::Stopped, QString(), {}};
        case AbandonableQuestion::Outcome::NoAnswer:
            silent.append(variable + u'=' + value);
            unanswered.append(variable);
            break;
        case AbandonableQuestion::Outcome::No:
            unanswered.append(variable);
            break;
        }
    }
    QString dead = QStringLiteral("no display answers at ") + named.join(QStringLiteral(" or "));
    if (!silent.isEmpty())
        dead += QStringLiteral(" (") + silent.join(QStringLiteral(" and ")) +
            QStringLiteral(" took the connection but gave no answer within ") +
            QString::number(kDisplayAnswerBound.count()) + QStringLiteral(" s)");
    if (unattended)
        return {DisplayChoice::DeadOffscreen, dead + QStringLiteral(": the unattended run goes on without a window"),
                unanswered};
    return {DisplayChoice::DeadRefused,
            dead +
                QStringLiteral(": start the program where that display runs, or without DISPLAY and "
                               "WAYLAND_DISPLAY to run it without a window"),
            unanswered};
}

void ApplyDisplayChoice(const DisplayJudgment &judgment)
{
    for (const QString &variable : judgment.unanswered)
        ::unsetenv(variable.toLatin1().constData());
    if (judgment.choice == DisplayChoice::NoDisplay || judgment.choice == DisplayChoice::DeadOffscreen)
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

bool DisplayForTheBrowser() { return !Setting("DISPLAY").isEmpty() || !Setting("WAYLAND_DISPLAY").isEmpty(); }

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
