// The control socket's server answers from a thread of its own; its sender waits as long as the program
// it asks runs, up to its limit.
#include "platform/control_socket.h"
#include "platform/unique_fd.h"
#include "tests/support/subprocess.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <sys/socket.h>
#include <sys/un.h>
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
