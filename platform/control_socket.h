#pragma once

#include "platform/unique_fd.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <thread>

// The window messages that other processes may send (WM_APP_INIT_CDP, WM_APP_ADVANCE) arrive through a
// Unix-domain socket beside the executable. The socket file has mode 0600 and every connection's peer
// uid is checked against ours, so only the same user can drive the program. One command per
// connection: one line naming the command; the answer is "ok" or "error: ..." on one line.
// A thread of the server's own answers, so that a sender hears back at once even while the UI thread
// is busy; Listen and Close on the UI thread.
class ControlSocketServer : public QObject
{
    Q_OBJECT
public:
    // Takes one command and gives the empty text when it was accepted, else the reason it was not. Called
    // on the server's thread.
    using Handler = std::function<QString(const QString &command)>;

    explicit ControlSocketServer(Handler handler, QObject *parent = nullptr);
    ~ControlSocketServer() override;

    // Binds and listens on `path`. A stale socket file is replaced; a socket that another running
    // instance answers on is left alone. False with `error` set when nothing listens.
    bool Listen(const QString &path, QString *error);
    void Close();
    const QString &path() const { return path_; }

private:
    void Serve();

    UniqueFd listenFd_;
    UniqueFdPair wake_; // a byte on `second` ends Serve()
    QString path_;
    Handler handler_;
    std::thread thread_;
};

// The usual socket path: the executable's folder + "quorvel.sock".
QString DefaultControlSocketPath();

// How long a sender waits for its answer at most: a fixed bound of its own, never one read from the
// folder it sends to (whoever can write that folder's config.ini would choose it).
inline constexpr std::chrono::milliseconds kControlAnswerLimit = std::chrono::seconds(30);

// Client side (`quorvel --post <command>`): sends the command to a program of this account (a listener
// of another account's gets nothing) and waits for the answer as long as that program still runs, at
// most `limit`. True when it answered "ok"; otherwise false with `error` set (an answer other than "ok"
// with its control characters shown as \xNN), and `nobodyListens` (when given) true when no program
// listens on `path` at all.
bool SendControlCommand(const QString &path, const QString &command, QString *error,
                        std::chrono::milliseconds limit = kControlAnswerLimit, bool *nobodyListens = nullptr);
