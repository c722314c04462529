#include "shell/folder_claim.h"

#include "platform/file_mask.h"
#include "platform/private_files.h"
#include "platform/program_folder.h"
#include "platform/program_log.h"
#include "platform/text_helpers.h"
#include "platform/user_line.h"
#include "shell/run_report.h"

#include <QDate>
#include <QDir>
#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

// The refusal goes to the day's log too, where the running instance writes, so that a run that never
// started leaves a trace beside the one that did.
void LogRefusal(const QString &folder, const QString &line)
{
    const QString logDir = QDir(folder).filePath(QStringLiteral("log"));
    ::mkdir(QFile::encodeName(logDir).constData(), 0700);
    const QString day = QDate::currentDate().toString(QStringLiteral("yyyyMMdd"));
    if (!OpenLogFile(QDir(logDir).filePath(day + QStringLiteral(".txt"))))
        return;
    g_SaveLog = 1;
    AppendLog(line);
    g_SaveLog = 0;
    CloseLogFile();
}

} // namespace

int ClaimProgramFolder(const QString &folder, InstanceLock &lock, QString *refusal)
{
    // Nothing the program makes, here or anywhere, lets others write it: not even a folder that the
    // next start would refuse.
    KeepWriteToOwner();
    // A start that cannot keep its log, its lock and its socket in the folder would run unseen, and
    // beside any other instance: it ends here, naming the folder and why.
    const auto refuse = [&](const QString &line) {
        SayEndToUser(line, kExitStartFailed);
        if (refusal)
            *refusal = line;
        return kExitStartFailed;
    };
    const QString unusable = QStringLiteral("Cannot use the program folder ") + folder + QStringLiteral(": ");
    QString error;
    if (!MakePrivateFolder(folder, &error))
        return refuse(unusable + error);
    if (const QString why = UnsafeProgramFolder(folder); !why.isEmpty())
        return refuse(QStringLiteral("Refused program folder ") + folder + QStringLiteral(": ") + why +
                      QStringLiteral(". Make it yours alone (chmod go-w) or name another with --home."));
    if (::access(QFile::encodeName(folder).constData(), W_OK | X_OK) != 0)
        return refuse(unusable + QStringLiteral("it cannot be written (") + ErrnoText(errno) + u')');
    QString holder;
    switch (lock.Claim(folder, &holder)) {
    case InstanceLock::Outcome::Held:
        return 0;
    case InstanceLock::Outcome::Failed:
        return refuse(unusable + QStringLiteral("its lock cannot be taken: ") + holder);
    case InstanceLock::Outcome::Busy:
        break;
    }
    // The log keeps its line; whoever started it reads the same with the exit status in the form of every
    // line the program ends with.
    const QString said = QStringLiteral("Another instance") +
        (holder.isEmpty() ? QString() : QStringLiteral(" (pid ") + holder + u')') +
        QStringLiteral(" runs on the program folder ") + folder + QStringLiteral("; this start ends");
    const QString line = said + QStringLiteral(" (status ") + QString::number(kExitAlreadyRunning) + u')';
    LogRefusal(folder, line);
    SayEndToUser(said, kExitAlreadyRunning);
    if (refusal)
        *refusal = line;
    return kExitAlreadyRunning;
}
