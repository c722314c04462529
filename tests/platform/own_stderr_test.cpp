// What the libraries print on descriptor 2 while the program diverts it into the log.
#include "platform/log_flood.h"
#include "platform/own_stderr.h"
#include "platform/program_log.h"
#include "platform/unique_fd.h"
#include "tests/support/subprocess.h"

#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

using testsupport::TempDir;

// A library that prints in a loop up to the run's end: every line of it reaches the log or is counted
// there (none is lost when descriptor 2 is given back), none lands on the program's own standard error,
// and the log takes a bounded part of the flood.
TEST(OwnStderr, LibraryLinesAreLoggedOrCountedAndNoneIsLost)
{
    TempDir dir;
    // A file stands in for the standard error the program was started with.
    const std::string ownPath = dir / "own_stderr.txt";
    const UniqueFd own(::open(ownPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    const UniqueFd saved(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
    ASSERT_TRUE(own && saved);
    ASSERT_EQ(::dup2(own.get(), STDERR_FILENO), STDERR_FILENO);
    const QString logPath = QString::fromStdString(dir / "log.txt");
    g_SaveLog = 1;
    const bool logOpen = OpenLogFile(logPath);

    DivertLibraryStderr();
    constexpr int kLines = 200000;
    std::thread library([] {
        for (int i = 0; i < kLines; ++i) {
            char line[64];
            const int n = std::snprintf(line, sizeof line, "library line %d\n", i);
            if (::write(STDERR_FILENO, line, static_cast<size_t>(n)) != n)
                return;
        }
    });
    SayOnStderr("quorvel: the program's own line");
    library.join();
    RestoreStderr();

    ::dup2(saved.get(), STDERR_FILENO);
    CloseLogFile();
    g_SaveLog = 0;
    ASSERT_TRUE(logOpen);

    QFile ownFile(QString::fromStdString(ownPath));
    ASSERT_TRUE(ownFile.open(QIODevice::ReadOnly));
    EXPECT_EQ(ownFile.readAll(), "quorvel: the program's own line\n");

    QFile log(logPath);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QByteArray text = log.readAll();
    static const QRegularExpression count(
        QStringLiteral("^\\S+ \\S+ \\(log\\) (\\d+) more lines \"stderr: \" left out in a flood$"));
    long long written = 0;
    long long counted = 0;
    for (const QByteArray &line : text.split('\n')) {
        const QString l = QString::fromUtf8(line).trimmed();
        if (l.contains(QLatin1String(" stderr: library line ")))
            ++written;
        else if (const QRegularExpressionMatch m = count.match(l); m.hasMatch())
            counted += m.captured(1).toLongLong();
    }
    EXPECT_EQ(written + counted, kLines) << written << " written, " << counted << " counted";
    EXPECT_LE(written, 2 * kTraceLinesPerInterval);
    EXPECT_LT(text.size(), 64 * 1024);
}
