#include "platform/control_socket.h"

#include "platform/app_paths.h"
#include "platform/child_process.h"
#include "platform/fd_write.h"
#include "platform/log_flood.h"
#include "platform/program_log.h"
#include "platform/ui_thread.h"
#include "platform/unique_fd.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

// How long a connected sender has to send its line.
constexpr std::chrono::milliseconds kClientTimeout{5000};
constexpr qsizetype kMaxLine = 64;
// How often a waiting sender looks whether the program it asked still runs.
constexpr std::chrono::milliseconds kPeerLookInterval{200};

bool FillAddress(const QString &path, sockaddr_un *addr, QString *error)
{
    const QByteArray native = QFile::encodeName(path);
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    if (native.isEmpty() || static_cast<size_t>(native.size()) >= sizeof addr->sun_path) {
        *error = QStringLiteral("socket path too long: ") + path;
        return false;
    }
    std::memcpy(addr->sun_path, native.constData(), static_cast<size_t>(native.size()));
    return true;
}

QString Errno(const char *what)
{
    return QString::fromUtf8(what) + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
}

// One connection of a sender, on the server's thread.
struct Client {
    UniqueFd fd;
    QByteArray line;
    std::chrono::steady_clock::time_point deadline;
};

void Finish(Client &client, const char *answer)
{
    if (answer)
        SendAllOnSocket(client.fd.get(), answer, std::strlen(answer));
    client.fd.reset();
}

void AcceptAll(int listenFd, std::vector<Client> &clients)
{
    for (;;) {
        UniqueFd fd(::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd)
            return; // EAGAIN: nothing more waiting
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
            // Another account can connect as fast as it likes: its refusals are counted in a flood.
            static TraceLogLine refused("Control socket: refused a connection from uid ");
            if (refused.Admit())
                AppendLog(QStringLiteral("Control socket: refused a connection from uid ") + QString::number(cred.uid));
            SendAllOnSocket(fd.get(), "error: refused\n", 15);
            continue;
        }
        clients.push_back({std::move(fd), QByteArray(), std::chrono::steady_clock::now() + kClientTimeout});
    }
}

// True while process `pid` runs: it exists and is neither stopped nor a zombie.
bool ProcessRuns(pid_t pid)
{
    const std::string stat = ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size())
        return false;
    const char state = stat[close + 2];
    return state != 'T' && state != 't' && state != 'Z' && state != 'X';
}

// The answer as the sender shows it on a terminal: control characters (escape sequences among them)
// written as \xNN, so that a listener cannot move the cursor, retitle the window or hide its words.
QString ShownAnswer(const QByteArray &answer)
{
    QString shown;
    for (const QChar c : QString::fromUtf8(answer)) {
        if (c.category() == QChar::Other_Control || c == u'\\')
            shown += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            shown += c;
    }
    return shown;
}

} // namespace

ControlSocketServer::ControlSocketServer(Handler handler, QObject *parent)
    : QObject(parent), handler_(std::move(handler))
{}

ControlSocketServer::~ControlSocketServer() { Close(); }

bool ControlSocketServer::Listen(const QString &path, QString *error)
{
    AssertUiThread("ControlSocketServer::Listen");
    Close();
    sockaddr_un addr;
    if (!FillAddress(path, &addr, error))
        return false;

    struct stat st;
    if (::lstat(addr.sun_path, &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            *error = QStringLiteral("not a socket, left alone: ") + path;
            return false;
        }
        // A socket that answers belongs to another running instance; one that refuses is stale.
        const UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const bool live = probe && ::connect(probe.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
        if (live) {
            *error = QStringLiteral("another instance listens on ") + path;
            return false;
        }
        ::unlink(addr.sun_path);
    }

    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
        *error = Errno("socket");
        return false;
    }
    if (::bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        *error = Errno("bind");
        return false;
    }
    // Connections made before the chmod are still refused by the peer check.
    if (::chmod(addr.sun_path, 0600) != 0 || ::listen(fd.get(), 8) != 0 || !OpenPipe(wake_, O_CLOEXEC | O_NONBLOCK)) {
        *error = Errno("listen");
        ::unlink(addr.sun_path);
        return false;
    }
    listenFd_ = std::move(fd);
    path_ = path;
    thread_ = std::thread([this] { Serve(); });
    return true;
}

void ControlSocketServer::Close()
{
    AssertUiThread("ControlSocketServer::Close");
    if (thread_.joinable()) {
        const char stop = 0;
        [[maybe_unused]] const ssize_t written = ::write(wake_.second.get(), &stop, 1);
        thread_.join();
    }
    wake_.first.reset();
    wake_.second.reset();
    if (listenFd_) {
        listenFd_.reset();
        ::unlink(QFile::encodeName(path_).constData());
    }
    path_.clear();
}

void ControlSocketServer::Serve()
{
    std::vector<Client> clients;
    std::vector<pollfd> fds;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        // Until the earliest sender's deadline; without senders, until something happens.
        std::chrono::milliseconds wait = std::chrono::milliseconds::max();
        for (Client &client : clients) {
            if (client.deadline <= now)
                Finish(client, "error: timeout\n");
            else
                wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(client.deadline - now));
        }
        std::erase_if(clients, [](const Client &client) { return !client.fd; });

        fds.assign({{wake_.first.get(), POLLIN, 0}, {listenFd_.get(), POLLIN, 0}});
        for (const Client &client : clients)
            fds.push_back({client.fd.get(), POLLIN, 0});
        const int timeoutMs = wait == std::chrono::milliseconds::max() ? -1 : static_cast<int>(wait.count());
        if (::poll(fds.data(), fds.size(), timeoutMs) < 0 && errno != EINTR)
            break;
        if (fds[0].revents != 0)
            break;
        for (size_t i = 0; i < clients.size(); ++i) {
            if (fds[i + 2].revents == 0)
                continue;
            Client &client = clients[i];
            char buf[128];
            const ssize_t n = ::recv(client.fd.get(), buf, sizeof buf, 0);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (n <= 0) {
                Finish(client, nullptr);
                continue;
            }
            client.line.append(buf, n);
            const qsizetype end = client.line.indexOf('\n');
            if (end < 0) {
                if (client.line.size() > kMaxLine)
                    Finish(client, "error: line too long\n");
                continue;
            }
            const QString command = QString::fromUtf8(client.line.left(end)).trimmed();
            const QString refusal = handler_ ? handler_(command) : QStringLiteral("not accepting commands");
            const QByteArray answer = refusal.isEmpty() ? QByteArray("ok\n") : "error: " + refusal.toUtf8() + '\n';
            Finish(client, answer.constData());
        }
        if (fds[1].revents != 0)
            AcceptAll(listenFd_.get(), clients);
    }
    for (Client &client : clients)
        Finish(client, nullptr);
}

QString DefaultControlSocketPath() { return AppDir() + QStringLiteral("quorvel.sock"); }

bool SendControlCommand(const QString &path, const QString &command, QString *error, std::chrono::milliseconds limit,
                        bool *nobodyListens)
{
    if (nobodyListens)
        *nobodyListens = false;
    sockaddr_un addr;
    if (!FillAddress(path, &addr, error))
        return false;
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        *error = Errno("socket");
        return false;
    }
    if (::connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        // No socket file, or one that no process listens on any more (an instance that was killed).
        if (nobodyListens && (errno == ENOENT || errno == ECONNREFUSED))
            *nobodyListens = true;
        *error = Errno("connect") + QStringLiteral(" (") + path + u')';
        return false;
    }
    ucred peer{};
    socklen_t peerLen = sizeof peer;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &peerLen) != 0) {
        *error = Errno("SO_PEERCRED") + QStringLiteral(" (") + path + u')';
        return false;
    }
    // Whatever listens there gets the message and chooses the answer only when it is this account's: a
    // listener of another's would be told what the user asks and could answer "ok" for a run it never saw.
    if (peer.uid != ::getuid()) {
        *error = QStringLiteral("the program listening on ") + path + QStringLiteral(" runs as uid ") +
            QString::number(peer.uid) + QStringLiteral(", not as this account; nothing was sent");
        return false;
    }
    const bool peerKnown = peer.pid > 0;
    const QByteArray line = command.toUtf8() + '\n';
    QByteArray answer;
    bool ok = SendAllOnSocket(fd.get(), line.constData(), static_cast<size_t>(line.size()));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd p{fd.get(), POLLIN, 0};
    while (ok && !answer.contains('\n') && answer.size() <= kMaxLine) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const int ready = left > std::chrono::milliseconds::zero()
            ? ::poll(&p, 1, static_cast<int>(std::min(left, kPeerLookInterval).count()))
            : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        // A program that still runs gets the whole time to answer; one that stopped or went does not.
        if (ready == 0 && left > kPeerLookInterval && (!peerKnown || ProcessRuns(peer.pid)))
            continue;
        if (ready <= 0) {
            ok = false;
            break;
        }
        char buf[128];
        const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
        if (n <= 0)
            break;
        answer.append(buf, n);
    }
    fd.reset();
    answer = answer.trimmed();
    if (ok && answer == "ok")
        return true;
    *error = answer.isEmpty() ? QStringLiteral("no answer from ") + path : ShownAnswer(answer);
    return false;
}
