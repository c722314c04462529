#include "platform/own_stderr.h"

#include "beside/file_io.h"
#include "platform/fd_write.h"
#include "platform/log_flood.h"
#include "platform/program_log.h"
#include "platform/unique_fd.h"
#include "platform/user_line.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <memory>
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

class DivertedLines;

struct Diversion {
    UniqueFd readEnd;
    UniqueFdPair wake; // a byte on `second` ends the reader
    std::thread reader;
    std::unique_ptr<DivertedLines> lines; // the reader's while it runs, then the entry thread's
};

Diversion &TheDiversion()
{
    static Diversion diversion;
    return diversion;
}

// A library that prints in a loop would fill the disk: its lines are counted in a flood, as the
// program's own trace lines are.
TraceLogLine &LibraryLine()
{
    static TraceLogLine line("stderr: ", AppendLogFileOnly);
    return line;
}

void LogLine(QByteArray line)
{
    if (line.endsWith('\r'))
        line.chop(1);
    if (!line.trimmed().isEmpty() && LibraryLine().Admit())
        AppendLogFileOnly(QStringLiteral("stderr: ") + LogExcerpt(QString::fromUtf8(line)));
}

// What the libraries printed, taken a line at a time; a line longer than kLongest is logged in parts.
class DivertedLines
{
public:
    void Take(const char *bytes, qsizetype n)
    {
        pending_.append(bytes, n);
        qsizetype from = 0;
        for (qsizetype end; (end = pending_.indexOf('\n', from)) >= 0; from = end + 1)
            LogLine(pending_.mid(from, end - from));
        pending_.remove(0, from);
        if (pending_.size() >= kLongest) {
            LogLine(pending_);
            pending_.clear();
        }
    }
    // The last line, even without its line break.
    void Finish()
    {
        LogLine(pending_);
        pending_.clear();
        LibraryLine().SayLeftOut();
    }

private:
    static constexpr qsizetype kLongest = 4096;
    QByteArray pending_;
};

// Takes what is in the pipe now (its read end does not block), without waiting for more: until it is
// empty, or for at most kDrainBound while a library keeps printing.
void Drain(int fd, DivertedLines &lines)
{
    constexpr auto kDrainBound = std::chrono::seconds(2);
    const auto until = std::chrono::steady_clock::now() + kDrainBound;
    char buffer[65536];
    while (std::chrono::steady_clock::now() < until) {
        const ssize_t n = ReadSome(fd, buffer, sizeof buffer);
        if (n > 0) {
            lines.Take(buffer, n);
            continue;
        }
        return; // empty (EAGAIN), or every writer is gone
    }
}

// Reads what the libraries print until woken, then takes what is still in the pipe before it ends.
void ReadDiverted(int fd, int wakeFd, DivertedLines *lines)
{
    pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    for (;;) {
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (p[1].revents != 0)
            break;
        char buffer[65536];
        const ssize_t n = ReadSome(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EAGAIN)
            continue;
        if (n <= 0)
            break;
        lines->Take(buffer, n);
    }
    Drain(fd, *lines);
}

void QtMessageToLog(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // The program's own trace categories ("quorvel.…", off unless the user turns them on) are its lines.
    const std::string_view category = context.category ? context.category : "";
    if (category.starts_with("quorvel.")) {
        SayOnStderr(std::string(category) + ": " + message.toStdString());
        return;
    }
    static TraceLogLine qtLines("Qt: ", AppendLogFileOnly);
    if (!message.trimmed().isEmpty() && qtLines.Admit())
        AppendLogFileOnly(QStringLiteral("Qt: ") + LogExcerpt(message));
    // A fatal message ends the program: whoever started it hears why.
    if (type == QtFatalMsg)
        SayToUser(QStringLiteral("fatal error: ") + message);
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
    // The reader takes what is there and never waits in a read: at the end it drains the pipe.
    if (::fcntl(pipe.first.get(), F_SETFL, ::fcntl(pipe.first.get(), F_GETFL) | O_NONBLOCK) != 0)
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
    d.lines = std::make_unique<DivertedLines>();
    d.reader = std::thread(ReadDiverted, d.readEnd.get(), d.wake.first.get(), d.lines.get());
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
    // Every line the libraries printed before descriptor 2 is given back reaches the log: the reader takes
    // what the pipe holds before it ends, and what a library printed between that and the hand-back is
    // taken here after it.
    const char stop = 0;
    WriteAllToFd(d.wake.second.get(), &stop, 1);
    if (d.reader.joinable())
        d.reader.join();
    qInstallMessageHandler(nullptr);
    ::dup2(own, STDERR_FILENO);
#ifdef QUORVEL_SANITIZER_REPORTS
    __sanitizer_set_report_fd(reinterpret_cast<void *>(static_cast<intptr_t>(STDERR_FILENO)));
#endif
    // The copy stays open: a line said on another thread at this moment still has somewhere to go.
    SetOwnStderrFd(-1);
    if (d.lines) {
        Drain(d.readEnd.get(), *d.lines);
        d.lines->Finish();
        d.lines.reset();
    }
    d.readEnd.reset();
    d.wake = UniqueFdPair();
}
