#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <memory>

class QSocketNotifier;
class QTimer;

// The window messages that other processes may send (WM_APP_INIT_CDP, WM_APP_ADVANCE) arrive through a
// Unix-domain socket beside the executable. The socket file has mode 0600 and every connection's peer
// uid is checked against ours, so only the same user can drive the program. One command per
// connection: one line naming the command; the answer is "ok" or "error: ..." on one line.
// UI thread only.
class ControlSocketServer : public QObject
{
    Q_OBJECT
public:
    // Takes one command and gives the empty text when it was accepted, else the reason it was not.
    using Handler = std::function<QString(const QString &command)>;

    explicit ControlSocketServer(Handler handler, QObject *parent = nullptr);
    ~ControlSocketServer() override;

    // Binds and listens on `path`. A stale socket file is replaced; a socket that another running
    // instance answers on is left alone. False with `error` set when nothing listens.
    bool Listen(const QString &path, QString *error);
    void Close();
    const QString &path() const { return path_; }

private:
    struct Client;
    void Accept();
    void ReadClient(int fd);
    void Finish(int fd, const char *answer);

    int listenFd_ = -1;
    QString path_;
    Handler handler_;
    QSocketNotifier *listenNotifier_ = nullptr;
    std::map<int, std::unique_ptr<Client>> clients_;
};

// The usual socket path: the executable's folder + "quorvel.sock".
QString DefaultControlSocketPath();

// Client side (`quorvel --post <command>`): sends the command and waits, bounded, for the answer.
// True when the program answered "ok"; otherwise false with `error` set.
bool SendControlCommand(const QString &path, const QString &command, QString *error);
