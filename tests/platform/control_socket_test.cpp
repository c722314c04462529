// The control socket's server answers from a thread of its own; its sender waits as long as the program
// it asks runs, up to its limit.
#include "platform/control_socket.h"
#include "platform/log_flood.h"
#include "platform/program_log.h"
#include "platform/unique_fd.h"
#include "tests/support/subprocess.h"

#include <QFile>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using testsupport::TempDir;

// The sender hears back while the UI thread is busy with something else (a long wait on the browser),
// instead of giving up after a few seconds.
TEST(ControlSocketServer, AnswersWhileTheUiThreadIsBusy)
{
    TempDir dir;
    std::mutex mutex;
    QStringList taken;
    ControlSocketServer server([&](const QString &command) {
        std::lock_guard lock(mutex);
        taken.push_back(command);
        return command == QLatin1String("advance") ? QString() : QStringLiteral("unknown command");
    });
    QString error;
    const QString path = QString::fromStdString(dir / "quorvel.sock");
    ASSERT_TRUE(server.Listen(path, &error)) << error.toStdString();

    bool ok = false;
    std::thread client([&] { ok = SendControlCommand(path, "advance", &error, testsupport::kPatience); });
    client.join(); // this thread processes no event meanwhile
    EXPECT_TRUE(ok) << error.toStdString();
    EXPECT_FALSE(SendControlCommand(path, "quit", &error, testsupport::kPatience));
    EXPECT_EQ(error, QStringLiteral("error: unknown command"));
    server.Close();
    std::lock_guard lock(mutex);
    EXPECT_EQ(taken, (QStringList{"advance", "quit"}));
}

// A program that listens but does not answer is waited for while it runs, up to the limit given.
TEST(ControlSocketServer, SenderWaitsUpToItsLimit)
{
    TempDir dir;
    const std::string path = dir / "quorvel.sock";
    const UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    QString error;
    EXPECT_FALSE(SendControlCommand(QString::fromStdString(path), "advance", &error, std::chrono::milliseconds(300)));
    EXPECT_EQ(error, "no answer from " + QString::fromStdString(path));
}

// Another account that connects in a loop to a socket whose mode was opened up: every connection is
// refused, and the log takes the first refusals of an interval, not a line for each.
TEST(ControlSocketServer, RefusalsOfAnotherAccountAreCountedInAFlood)
{
    ASSERT_TRUE(testsupport::RunningAsRoot()) << "the other account's client runs as nobody";
    const passwd *nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const QString logPath = QString::fromStdString(dir / "log.txt");
    g_SaveLog = 1;
    ASSERT_TRUE(OpenLogFile(logPath));
    ControlSocketServer server([](const QString &) { return QString(); });
    QString error;
    const std::string path = dir / "quorvel.sock";
    ASSERT_TRUE(server.Listen(QString::fromStdString(path), &error)) << error.toStdString();
    ::chmod(path.c_str(), 0777);

    constexpr int kConnections = 2000;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only system calls from here on: the parent has threads.
        if (::setgid(gid) != 0 || ::setuid(uid) != 0)
            ::_exit(2);
        static constexpr char kRefused[] = "error: refused\n";
        int refused = 0;
        for (int i = 0; i < kConnections; ++i) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            char answer[sizeof kRefused] = {};
            if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
                ::recv(fd, answer, sizeof answer - 1, MSG_WAITALL) == sizeof answer - 1 &&
                std::memcmp(answer, kRefused, sizeof answer - 1) == 0)
                ++refused;
            ::close(fd);
        }
        ::_exit(refused == kConnections ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    server.Close();
    CloseLogFile();
    g_SaveLog = 0;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "not every connection was refused: " << status;

    QFile log(logPath);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = log.readAll().split('\n');
    qsizetype refusals = 0;
    for (const QByteArray &line : lines)
        refusals += line.contains("Control socket: refused a connection from uid " + QByteArray::number(uid));
    EXPECT_GE(refusals, 1);
    EXPECT_LE(refusals, kTraceLinesPerInterval) << kConnections << " connections";
}
