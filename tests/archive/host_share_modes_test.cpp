// Share modes between openings of one file, in this process and in another, mean the same whether or not
// this process holds the file's writer lock: an opening without sharing is refused beside any other, a
// shared one beside one without sharing, and an opening that closed holds nothing back. The other
// process is this test program started again, opening the file through the same host layer.
#include "archive/host/host_files.h"
#include "archive/host/writer_lock.h"
#include "tests/archive/archive_test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern char **environ;

namespace {

// How an opening asks for the file.
enum class How { Reader, SharedWriter, SoleWriter, SoleReader };

int OpenAs(const std::u16string &path, How how)
{
    const bool writes = how == How::SharedWriter || how == How::SoleWriter;
    const bool sole = how == How::SoleWriter || how == How::SoleReader;
    return HostOpen(path, writes ? HostAccess::ReadWrite : HostAccess::Read, sole ? HostLock::Sole : HostLock::Shared,
                    HostCreate::OpenExisting);
}

constexpr const char *kPathVariable = "QV_SHARE_OPEN_PATH";
constexpr const char *kHowVariable = "QV_SHARE_OPEN_HOW";

// The other process's part: opens the file as told, reports on descriptor 3 whether it was admitted, and
// holds the opening until its standard input ends.
TEST(HostShareModes, DISABLED_OpenInAnotherProcess)
{
    const char *path = std::getenv(kPathVariable);
    const char *how = std::getenv(kHowVariable);
    ASSERT_TRUE(path != nullptr && how != nullptr);
    const int handle = OpenAs(Utf8ToUtf16(path), static_cast<How>(std::atoi(how)));
    const char admitted = handle >= 0 ? '1' : '0';
    ASSERT_EQ(::write(3, &admitted, 1), 1);
    char rest = 0;
    while (::read(0, &rest, 1) > 0) {}
    if (handle >= 0) {
        HostClose(handle);
    }
}

// An opening of the file in a process of its own, held until the object goes.
class OpeningElsewhere
{
public:
    OpeningElsewhere(const std::string &path, How how)
    {
        // The environment is made before the fork; sharing out tests would leave the child's test out.
        std::vector<std::string> env;
        for (char **var = environ; *var != nullptr; ++var) {
            if (std::strncmp(*var, "GTEST_", 6) != 0) {
                env.emplace_back(*var);
            }
        }
        env.push_back(std::string(kPathVariable) + "=" + path);
        env.push_back(std::string(kHowVariable) + "=" + std::to_string(static_cast<int>(how)));
        std::vector<char *> envp;
        for (auto &var : env) {
            envp.push_back(var.data());
        }
        envp.push_back(nullptr);
        std::string self = "/proc/self/exe";
        std::string filter = "--gtest_filter=HostShareModes.DISABLED_OpenInAnotherProcess";
        std::string disabled = "--gtest_also_run_disabled_tests";
        char *argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
        int hold[2];
        int report[2];
        if (::pipe2(hold, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "no pipes: " << std::strerror(errno);
            return;
        }
        m_pid = ::fork();
        if (m_pid == 0) {
            const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (::dup2(hold[0], 0) < 0 || ::dup2(report[1], 3) < 0 || ::dup2(quiet, 1) < 0) {
                _exit(127);
            }
            ::execve(argv[0], argv, envp.data());
            _exit(127);
        }
        ::close(hold[0]);
        ::close(report[1]);
        m_hold = hold[1];
        char admitted = 0;
        m_admitted = ::read(report[0], &admitted, 1) == 1 && admitted == '1';
        ::close(report[0]);
    }
    ~OpeningElsewhere()
    {
        if (m_hold >= 0) {
            ::close(m_hold);
        }
        int status = 0;
        if (m_pid > 0 && ::waitpid(m_pid, &status, 0) == m_pid) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other process failed: " << status;
        }
    }
    OpeningElsewhere(const OpeningElsewhere &) = delete;
    OpeningElsewhere &operator=(const OpeningElsewhere &) = delete;

    bool Admitted() const { return m_admitted; }

private:
    pid_t m_pid = -1;
    int m_hold = -1;
    bool m_admitted = false;
};

enum class Where { Here, Elsewhere };

struct Opening {
    How how;
    Where where;
};

struct ShareCase {
    const char *name;
    std::vector<Opening> held; // opened in this order and held
    int closedFirst;           // how many of them (the first ones) close again before the probe
    Opening probe;
    bool admitted;
};

const ShareCase kShareCases[] = {
    {"shared_writer_then_sole_writer", {{How::SharedWriter, Where::Here}}, 0, {How::SoleWriter, Where::Here}, false},
    {"reader_then_sole_writer", {{How::Reader, Where::Here}}, 0, {How::SoleWriter, Where::Here}, false},
    {"sole_writer_then_reader", {{How::SoleWriter, Where::Here}}, 0, {How::Reader, Where::Here}, false},
    {"sole_reader_then_sole_writer", {{How::SoleReader, Where::Here}}, 0, {How::SoleWriter, Where::Here}, false},
    {"shared_writer_then_reader", {{How::SharedWriter, Where::Here}}, 0, {How::Reader, Where::Here}, true},
    {"sole_writer_closed_then_reader", {{How::SoleWriter, Where::Here}}, 1, {How::Reader, Where::Here}, true},
    {"reader_closed_then_sole_writer", {{How::Reader, Where::Here}}, 1, {How::SoleWriter, Where::Here}, true},
    {"one_of_two_readers_closed_then_sole_writer",
     {{How::Reader, Where::Here}, {How::SharedWriter, Where::Here}},
     1,
     {How::SoleWriter, Where::Here},
     false},
    {"sole_writer_then_reader_elsewhere", {{How::SoleWriter, Where::Here}}, 0, {How::Reader, Where::Elsewhere}, false},
    {"sole_writer_closed_then_reader_elsewhere",
     {{How::SoleWriter, Where::Here}},
     1,
     {How::Reader, Where::Elsewhere},
     true},
    {"shared_writer_then_sole_writer_elsewhere",
     {{How::SharedWriter, Where::Here}},
     0,
     {How::SoleWriter, Where::Elsewhere},
     false},
    {"first_of_two_readers_closed_then_sole_writer_elsewhere",
     {{How::Reader, Where::Here}, {How::Reader, Where::Here}},
     1,
     {How::SoleWriter, Where::Elsewhere},
     false},
    {"both_readers_closed_then_sole_writer_elsewhere",
     {{How::Reader, Where::Here}, {How::Reader, Where::Here}},
     2,
     {How::SoleWriter, Where::Elsewhere},
     true},
    {"reader_elsewhere_then_sole_writer", {{How::Reader, Where::Elsewhere}}, 0, {How::SoleWriter, Where::Here}, false},
    {"sole_writer_elsewhere_then_reader", {{How::SoleWriter, Where::Elsewhere}}, 0, {How::Reader, Where::Here}, false},
    {"reader_elsewhere_then_shared_writer",
     {{How::Reader, Where::Elsewhere}},
     0,
     {How::SharedWriter, Where::Here},
     true},
};

// Opens what the case holds, closes the first ones, and tries the probe; then checks that the writer
// lock stayed whole and that everything lets go.
void RunCase(const ShareCase &c, bool writerLock)
{
    TempFolder dir;
    WriteWholeFile(dir.Native("a.arc"), Pattern(100));
    ArchiveWriterLock lock;
    if (writerLock) {
        ASSERT_EQ(lock.Take(dir.Path("a.arc"), false), ArchiveWriterLock::Outcome::Held);
    }
    std::vector<int> handles;
    std::vector<std::unique_ptr<OpeningElsewhere>> others;
    const auto closeAll = [&] {
        for (const int handle : handles) {
            if (handle >= 0) {
                HostClose(handle);
            }
        }
        others.clear();
    };
    for (const auto &held : c.held) {
        if (held.where == Where::Here) {
            handles.push_back(OpenAs(dir.Path("a.arc"), held.how));
            EXPECT_GE(handles.back(), 0) << "a held opening was refused";
        } else {
            others.push_back(std::make_unique<OpeningElsewhere>(dir.Native("a.arc"), held.how));
            EXPECT_TRUE(others.back()->Admitted()) << "a held opening was refused";
        }
    }
    for (int i = 0; i < c.closedFirst; ++i) {
        EXPECT_TRUE(HostClose(handles[static_cast<size_t>(i)]));
        handles[static_cast<size_t>(i)] = -1;
    }
    if (c.probe.where == Where::Here) {
        const int probe = OpenAs(dir.Path("a.arc"), c.probe.how);
        EXPECT_EQ(probe >= 0, c.admitted);
        if (probe >= 0) {
            HostClose(probe);
        } else {
            EXPECT_EQ(errno, EWOULDBLOCK);
        }
    } else {
        EXPECT_EQ(OpeningElsewhere(dir.Native("a.arc"), c.probe.how).Admitted(), c.admitted);
    }
    closeAll();
    // Whatever the openings did, the writer lock stays whole, and everything lets go in the end.
    if (writerLock) {
        ArchiveWriterLock second;
        EXPECT_EQ(second.Take(dir.Path("a.arc"), false), ArchiveWriterLock::Outcome::InUse);
        lock.Release();
    }
    EXPECT_TRUE(OpeningElsewhere(dir.Native("a.arc"), How::SoleWriter).Admitted())
        << "an opening or the lock was left behind";
}

TEST(HostShareModes, MeanTheSameWithOrWithoutTheWriterLock)
{
    for (const bool writerLock : {false, true}) {
        for (const auto &c : kShareCases) {
            SCOPED_TRACE(std::string(c.name) + (writerLock ? ", writer lock held" : ", no writer lock"));
            RunCase(c, writerLock);
        }
    }
}

// The writer lock let go while openings still share the file: they keep their share lock, and the next
// writer lock and opening find the file as those openings hold it.
TEST(HostShareModes, OpeningsKeepTheirShareWhenTheWriterLockGoesFirst)
{
    TempFolder dir;
    WriteWholeFile(dir.Native("a.arc"), Pattern(100));
    ArchiveWriterLock lock;
    ASSERT_EQ(lock.Take(dir.Path("a.arc"), false), ArchiveWriterLock::Outcome::Held);
    const int sole = OpenAs(dir.Path("a.arc"), How::SoleWriter);
    ASSERT_GE(sole, 0);
    lock.Release();
    EXPECT_FALSE(HostHoldsWriterLock(dir.Path("a.arc")));
    EXPECT_FALSE(OpeningElsewhere(dir.Native("a.arc"), How::Reader).Admitted());
    EXPECT_LT(OpenAs(dir.Path("a.arc"), How::Reader), 0);
    ASSERT_EQ(lock.Take(dir.Path("a.arc"), false), ArchiveWriterLock::Outcome::Held);
    EXPECT_LT(OpenAs(dir.Path("a.arc"), How::Reader), 0);
    HostClose(sole);
    EXPECT_TRUE(OpeningElsewhere(dir.Native("a.arc"), How::Reader).Admitted());
    const int reader = OpenAs(dir.Path("a.arc"), How::Reader);
    EXPECT_GE(reader, 0);
    HostClose(reader);
}

} // namespace
