#include "platform/control_socket.h"

#include "platform/app_paths.h"
#include "platform/fd_write.h"
#include "platform/program_log.h"
#include "platform/ui_thread.h"

#include <QFile>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr int kClientTimeoutMs = 5000;
constexpr qsizetype kMaxLine = 64;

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

} // namespace

struct ControlSocketServer::Client {
    std::unique_ptr<QSocketNotifier> notifier;
    std::unique_ptr<QTimer> deadline;
    QByteArray line;
};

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
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool live = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
        if (probe >= 0)
            ::close(probe);
        if (live) {
            *error = QStringLiteral("another instance listens on ") + path;
            return false;
        }
        ::unlink(addr.sun_path);
    }

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = Errno("socket");
        return false;
    }
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        *error = Errno("bind");
        ::close(fd);
        return false;
    }
    // Connections made before the chmod are still refused by the peer check.
    if (::chmod(addr.sun_path, 0600) != 0 || ::listen(fd, 8) != 0) {
        *error = Errno("listen");
        ::close(fd);
        ::unlink(addr.sun_path);
        return false;
    }
    listenFd_ = fd;
    path_ = path;
    listenNotifier_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(listenNotifier_, &QSocketNotifier::activated, this, [this] { Accept(); });
    return true;
}

void ControlSocketServer::Close()
{
    AssertUiThread("ControlSocketServer::Close");
    for (auto &[fd, client] : clients_) {
        client->notifier.reset();
        ::close(fd);
    }
    clients_.clear();
    delete listenNotifier_;
    listenNotifier_ = nullptr;
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        listenFd_ = -1;
        ::unlink(QFile::encodeName(path_).constData());
    }
    path_.clear();
}

void ControlSocketServer::Accept()
{
    for (;;) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return; // EAGAIN: nothing more waiting
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
            AppendLog(QStringLiteral("Control socket: refused a connection from uid ") + QString::number(cred.uid));
            SendAllOnSocket(fd, "error: refused\n", 15);
            ::close(fd);
            continue;
        }
        auto client = std::make_unique<Client>();
        client->notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        connect(client->notifier.get(), &QSocketNotifier::activated, this, [this, fd] { ReadClient(fd); });
        client->deadline = std::make_unique<QTimer>();
        client->deadline->setSingleShot(true);
        connect(client->deadline.get(), &QTimer::timeout, this, [this, fd] { Finish(fd, "error: timeout\n"); });
        client->deadline->start(kClientTimeoutMs);
        clients_[fd] = std::move(client);
    }
}

void ControlSocketServer::ReadClient(int fd)
{
    auto it = clients_.find(fd);
    if (it == clients_.end())
        return;
    Client &client = *it->second;
    char buf[128];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n <= 0) {
        Finish(fd, nullptr);
        return;
    }
    client.line.append(buf, n);
    const qsizetype end = client.line.indexOf('\n');
    if (end < 0) {
        if (client.line.size() > kMaxLine)
            Finish(fd, "error: line too long\n");
        return;
    }
    const QString command = QString::fromUtf8(client.line.left(end)).trimmed();
    const QString refusal = handler_ ? handler_(command) : QStringLiteral("not accepting commands");
    const QByteArray answer = refusal.isEmpty() ? QByteArray("ok\n") : "error: " + refusal.toUtf8() + '\n';
    Finish(fd, answer.constData());
}

void ControlSocketServer::Finish(int fd, const char *answer)
{
    auto it = clients_.find(fd);
    if (it == clients_.end())
        return;
    if (answer)
        SendAllOnSocket(fd, answer, std::strlen(answer));
    // The notifier and timer may be the sender of the current signal: let the loop delete them.
    it->second->notifier->setEnabled(false);
    it->second->notifier.release()->deleteLater();
    it->second->deadline->stop();
    it->second->deadline.release()->deleteLater();
    clients_.erase(it);
    ::close(fd);
}

QString DefaultControlSocketPath() { return AppDir() + QStringLiteral("quorvel.sock"); }

bool SendControlCommand(const QString &path, const QString &command, QString *error)
{
    sockaddr_un addr;
    if (!FillAddress(path, &addr, error))
        return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = Errno("socket");
        return false;
    }
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        *error = Errno("connect") + QStringLiteral(" (") + path + u')';
        ::close(fd);
        return false;
    }
    const QByteArray line = command.toUtf8() + '\n';
    QByteArray answer;
    bool ok = SendAllOnSocket(fd, line.constData(), static_cast<size_t>(line.size()));
    pollfd p{fd, POLLIN, 0};
    while (ok && !answer.contains('\n') && answer.size() <= kMaxLine) {
        const int ready = ::poll(&p, 1, kClientTimeoutMs + 1000);
        if (ready <= 0) {
            ok = false;
            break;
        }
        char buf[128];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        answer.append(buf, n);
    }
    ::close(fd);
    answer = answer.trimmed();
    if (ok && answer == "ok")
        return true;
    *error = answer.isEmpty() ? QStringLiteral("no answer from ") + path : QString::fromUtf8(answer);
    return false;
}
