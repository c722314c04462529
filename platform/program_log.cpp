#include "platform/program_log.h"

#include "platform/fd_write.h"
#include "platform/private_files.h"
#include "platform/text_helpers.h"
#include "platform/unique_fd.h"
#include "platform/user_line.h"
#include "platform/window_messages.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QObject>
#include <QPointer>
#include <QThread>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

std::atomic<int> g_SaveLog{0};

namespace {

// One lock for the file and the sink: a line is written whole, and a sink is never called after
// SetLogStatusSink has removed it.
struct LogState {
    std::mutex mutex;
    UniqueFd fd;
    QByteArray path;
    // Lines that could not be written (a full disk) since lostSince; said in the file once it takes lines
    // again, and on standard error when the first is lost.
    quint64 lost = 0;
    QByteArray lostSince;
    QByteArray lostWhy;
    QPointer<QObject> context;
    std::function<void(const QString &)> sink;
};

LogState &TheLogState()
{
    static LogState state;
    return state;
}

// Appends `line` whole, or not at all: a write that fails part-way (a full disk) is cut back to where the
// file ended, so that no line is left half written, and the loss is counted and told. Under the lock.
void WriteLogLine(LogState &state, const QByteArray &stamp, const QByteArray &line)
{
    struct stat st {};
    const bool sized = ::fstat(state.fd.get(), &st) == 0;
    if (WriteAllToFd(state.fd.get(), line.constData(), static_cast<size_t>(line.size()))) {
        state.lost = 0;
        return;
    }
    const int why = errno;
    if (sized && ::ftruncate(state.fd.get(), st.st_size) != 0) {
        // The file cannot even be cut back: what reached it stays.
    }
    if (state.lost++ == 0) {
        state.lostSince = stamp;
        state.lostWhy = std::strerror(why);
        SayToUser(QStringLiteral("the log ") + QString::fromLocal8Bit(state.path) +
                  QStringLiteral(" cannot be written (") + QString::fromLocal8Bit(state.lostWhy) +
                  QStringLiteral("): lines are lost until it can be"));
    }
}

void EchoToStatus(const QString &text)
{
    auto &state = TheLogState();
    std::function<void(const QString &)> direct;
    {
        std::lock_guard lock(state.mutex);
        if (!state.sink || !state.context)
            return;
        if (QThread::currentThread() == state.context->thread()) {
            direct = state.sink;
        } else {
            // Posting under the lock: the sink's owner cannot go away between the check and the post.
            PostQtCall(state.context.data(), [sink = state.sink, text] { sink(text); });
            return;
        }
    }
    direct(text); // outside the lock: the sink may log itself
}

} // namespace

QString LogExcerpt(const QString &text)
{
    if (text.size() <= kLogExcerptChars)
        return text;
    return LeftWhole(text, kLogExcerptChars) + QStringLiteral("... (%1 characters)").arg(text.size());
}

QString LogTimeStamp()
{
    // The local date and time are worked out once a second: the date functions read the time zone's rules
    // anew at every call, which cost more than the rest of a log line. A zone's offset changes only on a
    // whole second, so the stamp is the same.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    thread_local time_t second = -1;
    thread_local QString secondText;
    if (now.tv_sec != second) {
        secondText = QDateTime::fromSecsSinceEpoch(now.tv_sec).toString(QStringLiteral("yyyy/MM/dd HH:mm:ss:"));
        second = now.tv_sec;
    }
    const auto millis = static_cast<int>(now.tv_nsec / 1000000);
    QString stamp = secondText;
    stamp.append(QChar(u'0' + millis / 100)).append(QChar(u'0' + millis / 10 % 10)).append(QChar(u'0' + millis % 10));
    return stamp;
}

void AppendLog(const QString &text)
{
    try {
        EchoToStatus(text);
    } catch (...) {
        // The log never raises to its caller.
    }
    AppendLogFileOnly(text);
}

void AppendLogFileOnly(const QString &text)
{
    try {
        if (g_SaveLog.load(std::memory_order_relaxed) == 0)
            return;
        const QByteArray body = (u' ' + text + QStringLiteral("\r\n")).toUtf8();
        auto &state = TheLogState();
        // The stamp is taken under the lock, so the file's stamps never go backwards.
        std::lock_guard lock(state.mutex);
        if (!state.fd)
            return;
        const QByteArray stamp = LogTimeStamp().toLatin1();
        QByteArray line = stamp + body;
        if (state.lost > 0)
            line = stamp + " " + QByteArray::number(state.lost) + " log lines lost since " + state.lostSince + ": " +
                state.lostWhy + "\r\n" + line;
        WriteLogLine(state, stamp, line);
    } catch (...) {
        // The log never raises to its caller.
    }
}

bool OpenLogFile(const QString &path, QString *error)
{
    // It records token values and whole bridge calls: made for its own account only, and never written
    // through a link that someone put in its place.
    UniqueFd fd = OpenPrivateFile(path, O_WRONLY | O_APPEND, error);
    const bool opened = static_cast<bool>(fd);
    auto &state = TheLogState();
    std::lock_guard lock(state.mutex);
    state.fd = std::move(fd);
    state.path = QFile::encodeName(path);
    state.lost = 0;
    return opened;
}

void CloseLogFile()
{
    auto &state = TheLogState();
    std::lock_guard lock(state.mutex);
    state.fd.reset();
}

bool IsLogFileOpen()
{
    auto &state = TheLogState();
    std::lock_guard lock(state.mutex);
    return static_cast<bool>(state.fd);
}

void SetLogStatusSink(QObject *context, std::function<void(const QString &)> sink)
{
    auto &state = TheLogState();
    std::lock_guard lock(state.mutex);
    state.context = context;
    state.sink = context ? std::move(sink) : nullptr;
}

QString SaveChatGPTLogFile(const QString &folder, const QString &prefix, const QString &text)
{
    if (QString error; !MakePrivateFolder(folder, &error))
        throw std::runtime_error(error.toStdString());
    const QString stem = QDir(folder).filePath(
        prefix + u'_' + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddHHmmsszzz")));
    const QByteArray content = (text + QStringLiteral("\r\n")).toUtf8();
    for (int n = 1; n < 10000; ++n) {
        const QString path =
            n == 1 ? stem + QStringLiteral(".txt") : stem + u'_' + QString::number(n) + QStringLiteral(".txt");
        UniqueFd fd(::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!fd && errno == EEXIST)
            continue;
        if (!fd)
            throw std::runtime_error("Cannot create file \"" + path.toStdString() + "\". " + std::strerror(errno));
        const bool ok = WriteAllToFd(fd.get(), content.constData(), static_cast<size_t>(content.size()));
        const int writeErrno = errno;
        fd.reset();
        if (!ok) {
            ::unlink(QFile::encodeName(path).constData());
            throw std::runtime_error("Cannot write file \"" + path.toStdString() + "\". " + std::strerror(writeErrno));
        }
        return path;
    }
    throw std::runtime_error("Cannot create file \"" + stem.toStdString() +
                             ".txt\": too many files in one millisecond");
}
