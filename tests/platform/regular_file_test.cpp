/*
 * Runs one table of paths through ReadRegularFile with a cap of 16 bytes. Each row makes something
 * at its path, then states the result, the bytes and the end of the error text that the reader
 * must give. One loop makes and checks the rows in turn, and each has its own name in a shared
 * temporary folder.
 */
#include "platform/regular_file.h"

#include "tests/support/subprocess.h"

#include <QFile>
#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What a user's folder may hold instead of a small regular file, each read with a cap of 16 bytes.
TEST(RegularFile, OnlySmallRegularFilesAreRead)
{
    testsupport::TempDir dir;
    // Leaving the lambda closes the file, so its bytes are on disk before the reader opens it. A
    // failed ASSERT here ends only the lambda, not the test.
    const auto write = [](const std::string &path, const QByteArray &bytes) {
        QFile f(QString::fromStdString(path));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    };
    struct Case {
        const char *name;
        std::function<void(const std::string &)> make;
        FileReadResult want;
        QByteArray bytes;
        // The error text after the path, from its closing quote on; empty means the error must
        // stay empty, as it does for a missing file.
        const char *why;
    };
    // 16 bytes are still read and 17 are refused. A plain blocking open of the fifo would hang,
    // and /dev/zero never ends.
    const Case cases[] = {
        {"regular", [&](const std::string &p) { write(p, "a=1\r\n"); }, FileReadResult::Read, "a=1\r\n", ""},
        {"empty", [&](const std::string &p) { write(p, ""); }, FileReadResult::Read, "", ""},
        {"exactly_the_cap", [&](const std::string &p) { write(p, QByteArray(16, 'x')); }, FileReadResult::Read,
         QByteArray(16, 'x'), ""},
        {"missing", [](const std::string &) {}, FileReadResult::Missing, "", ""},
        {"dangling_symlink", [](const std::string &p) { EXPECT_EQ(::symlink("/nonexistent/x", p.c_str()), 0); },
         FileReadResult::Missing, "", ""},
        {"one_byte_over_the_cap", [&](const std::string &p) { write(p, QByteArray(17, 'x')); }, FileReadResult::Refused,
         "", "\": larger than 16 bytes"},
        {"fifo_without_writer", [](const std::string &p) { ::mkfifo(p.c_str(), 0644); }, FileReadResult::Refused, "",
         "\": not a regular file"},
        {"symlink_to_dev_zero", [](const std::string &p) { EXPECT_EQ(::symlink("/dev/zero", p.c_str()), 0); },
         FileReadResult::Refused, "", "\": not a regular file"},
        {"folder", [](const std::string &p) { ::mkdir(p.c_str(), 0755); }, FileReadResult::Refused, "",
         "\": not a regular file"},
        {"symlink_loop", [](const std::string &p) { EXPECT_EQ(::symlink(p.c_str(), p.c_str()), 0); },
         FileReadResult::Unreadable, "", "\". Too many levels of symbolic links"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / c.name;
        c.make(path);
        // Old content must not survive: a row that is not read expects empty bytes.
        QByteArray bytes = "stale";
        QString error;
        EXPECT_EQ(ReadRegularFile(QString::fromStdString(path), 16, &bytes, &error), c.want);
        EXPECT_EQ(bytes, c.bytes);
        if (*c.why) {
            EXPECT_TRUE(error.contains(u'"' + QString::fromStdString(path) + QString::fromUtf8(c.why)))
                << error.toStdString();
        } else {
            EXPECT_TRUE(error.isEmpty()) << error.toStdString();
        }
    }
}

} // namespace
