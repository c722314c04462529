#include "platform/own_stderr.h"

#include "beside/file_io.h"
#include "platform/fd_write.h"
#include "platform/program_log.h"
#include "platform/unique_fd.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#define QUORVEL_SANITIZER_REPORTS 1
#endif

namespace {

struct Diversion {
    UniqueFd readEnd;
    UniqueFdPair wake; // a byte on `second` ends the reader
    std::thread reader;
};

Diversion &TheDiversion()
{
    static Diversion diversion;
    return diversion;
}

void LogLine(QByteArray line)
{
    if (line.endsWith('\r'))
        line.chop(1);
    if (!line.trimmed().isEmpty())
        AppendLogFileOnly(QStringLiteral("stderr: ") + LogExcerpt(QString::fromUtf8(line)));
}

// Reads what the libraries print until woken, a line at a time; a line longer than the buffer is logged
// in parts.
void ReadDiverted(int fd, int wakeFd)
{
    constexpr qsizetype kLongest = 4096;
    QByteArray pending;
    pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    for (;;) {
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (p[1].revents != 0)
            break;
        char buffer[4096];
        const ssize_t n = ReadSome(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EAGAIN)
            continue;
        if (n <= 0)
            break;
        pending.append(buffer, n);
        for (qsizetype end; (end = pending.indexOf('\n')) >= 0;) {
            LogLine(pending.left(end));
            pending.remove(0, end + 1);
        }
        if (pending.size() >= kLongest) {
            LogLine(pending);
            pending.clear();
        }
    }
    LogLine(pending);
}

void QtMessageToLog(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // The program's own trace categories ("quorvel.…", off unless the user turns them on) are its lines.
    const std::string_view category = context.category ? context.category : "";
    if (category.starts_with("quorvel.")) {
        SayOnStderr(std::string(category) + ": " + message.toStdString());
        return;
    }
    if (!message.trimmed().isEmpty())
        AppendLogFileOnly(QStringLiteral("Qt: ") + LogExcerpt(message));
    // A fatal message ends the program: whoever started it hears why.
    if (type == QtFatalMsg)
        SayOnStderr("quorvel: fatal error: " + message.toStdString());
}

} // namespace

void DivertLibraryStderr()
{
    if (OwnStderrFd() >= 0)
        return;
    Diversion &d = TheDiversion();
    UniqueFdPair pipe;
    if (!OpenPipe(pipe, O_CLOEXEC) || !OpenSocketPair(d.wake, SOCK_STREAM | SOCK_CLOEXEC))
        return;
    const int own = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (own < 0)
        return;
    std::fflush(stderr);
    // The write end takes descriptor 2, without close-on-exec: Qt WebEngine's processes inherit it.
    if (::dup2(pipe.second.get(), STDERR_FILENO) < 0) {
        ::close(own);
        return;
    }
    SetOwnStderrFd(own);
    d.readEnd = std::move(pipe.first);
    d.reader = std::thread(ReadDiverted, d.readEnd.get(), d.wake.first.get());
    qInstallMessageHandler(QtMessageToLog);
#ifdef QUORVEL_SANITIZER_REPORTS
    // A sanitizer's report is no library chatter: it goes where it always went.
    __sanitizer_set_report_fd(reinterpret_cast<void *>(static_cast<intptr_t>(own)));
#endif
}

void RestoreStderr()
{
    const int own = OwnStderrFd();
    if (own < 0)
        return;
    Diversion &d = TheDiversion();
    qInstallMessageHandler(nullptr);
    ::dup2(own, STDERR_FILENO);
#ifdef QUORVEL_SANITIZER_REPORTS
    __sanitizer_set_report_fd(reinterpret_cast<void *>(static_cast<intptr_t>(STDERR_FILENO)));
#endif
    // The copy stays open: a line said on another thread at this moment still has somewhere to go.
    SetOwnStderrFd(-1);
    const char stop = 0;
    WriteAllToFd(d.wake.second.get(), &stop, 1);
    if (d.reader.joinable())
        d.reader.join();
    d.readEnd.reset();
    d.wake = UniqueFdPair();
}
