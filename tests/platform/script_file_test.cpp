// The scripts the program runs as its own: each opened once, judged on what was opened, and read from
// that descriptor; a name nobody holds in a folder others may write is theirs to make, and refused.
#include "platform/script_file.h"

#include "tests/support/subprocess.h"

#include <QFile>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

using testsupport::TempDir;

// Each row names a path, the result and, where other accounts are the reason, the file or folder
// to blame. The scene is built once, as root, from three folders that differ only in mode: 0755,
// 1777 and 0777.
TEST(ScriptFile, ReadOnlyWhatNobodyElseCanHaveWrittenOrLedTo)
{
    // Root is needed to give files to uid 65534, and the expected texts name uid 0 as the owner of
    // the rest.
    ASSERT_TRUE(testsupport::RunningAsRoot()) << "the other account's file needs chown";
    constexpr uid_t kNobody = 65534;
    const auto Q = [](const std::string &s) { return QString::fromStdString(s); };
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string own = dir / "own";
    const std::string sticky = dir / "sticky";
    const std::string open = dir / "open";
    ASSERT_EQ(::mkdir(own.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(sticky.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
    // mkdir cuts its mode by the umask, so the bits that let others write are set by chmod, which
    // does not.
    ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    // The text holds the file's own path, so reading the wrong file would show. chmod follows the
    // writing because a new file's mode also depends on the umask.
    const auto file = [](const std::string &path, mode_t mode, uid_t owner) {
        std::ofstream(path) << "script of " << path;
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
    };
    file(own + "/script.js", 0644, 0);
    file(own + "/writable.js", 0666, 0);
    file(own + "/nobodys.js", 0644, kNobody);
    file(sticky + "/script.js", 0644, 0);
    file(sticky + "/nobodys.js", 0644, kNobody);
    file(open + "/script.js", 0644, 0);
    file(own + "/large.js", 0644, 0);
    // 200 bytes is over the cap of 100 passed below, and the owner and mode are fine, so size is
    // the only ground for refusal.
    ASSERT_EQ(::truncate((own + "/large.js").c_str(), 200), 0);
    ASSERT_EQ(::mkfifo((own + "/fifo.js").c_str(), 0600), 0);
    // The links all lie in the folder only root may write, so what decides their rows is the
    // target and its folder.
    ASSERT_EQ(::symlink((sticky + "/script.js").c_str(), (own + "/link-to-sticky.js").c_str()), 0);
    ASSERT_EQ(::symlink((sticky + "/nobodys.js").c_str(), (own + "/link-to-nobodys.js").c_str()), 0);
    ASSERT_EQ(::symlink((sticky + "/not-yet.js").c_str(), (own + "/link-to-nothing.js").c_str()), 0);

    // With no file there yet, the blame falls on the folder.
    const QString stickyOpen = Q(sticky) + QStringLiteral(" can be changed by other accounts (owner uid 0, mode 1777)");
    struct Case {
        const char *name;
        std::string path;
        FileReadResult want;
        QString othersCanChange; // its start; empty: no refusal for what others could do
    };
    // The sticky bit makes the difference between the two open folders: in the 1777 one, others
    // cannot rename or delete root's script.js, so it is read, while in the 0777 one they could
    // replace it, so the same kind of file is refused.
    const Case cases[] = {
        {"own_file", own + "/script.js", FileReadResult::Read, {}},
        {"link_to_own_file_in_a_sticky_folder", own + "/link-to-sticky.js", FileReadResult::Read, {}},
        {"missing_in_own_folder", own + "/not-there.js", FileReadResult::Missing, {}},
        {"missing_in_a_sticky_folder_all_may_write", sticky + "/not-yet.js", FileReadResult::Refused, stickyOpen},
        {"link_to_a_name_not_yet_in_a_sticky_folder", own + "/link-to-nothing.js", FileReadResult::Refused, stickyOpen},
        {"link_to_another_accounts_file", own + "/link-to-nobodys.js", FileReadResult::Refused,
         Q(sticky) + QStringLiteral("/nobodys.js can be changed by other accounts (owner uid 65534, mode 0644)")},
        {"another_accounts_file", own + "/nobodys.js", FileReadResult::Refused,
         Q(own) + QStringLiteral("/nobodys.js can be changed by other accounts (owner uid 65534, mode 0644)")},
        {"own_file_others_may_write", own + "/writable.js", FileReadResult::Refused,
         Q(own) + QStringLiteral("/writable.js can be changed by other accounts (owner uid 0, mode 0666)")},
        {"own_file_in_a_folder_all_may_write", open + "/script.js", FileReadResult::Refused,
         Q(open) + QStringLiteral(" can be changed by other accounts (owner uid 0, mode 0777)")},
        {"fifo", own + "/fifo.js", FileReadResult::Refused, {}},
        {"larger_than_the_cap", own + "/large.js", FileReadResult::Refused, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray bytes = "left over";
        QString error;
        QString othersCanChange;
        // The files to be read hold "script of " and their path, so the temporary path must be
        // short enough for both to fit in 100 bytes.
        EXPECT_EQ(ReadFileOnlyThisAccountCanChange(Q(c.path), 100, &bytes, &error, &othersCanChange), c.want)
            << error.toStdString();
        EXPECT_TRUE(othersCanChange.startsWith(c.othersCanChange)) << othersCanChange.toStdString();
        // An empty text is the start of any string, so the check above cannot catch an unexpected
        // blame; this one does.
        EXPECT_EQ(othersCanChange.isEmpty(), c.othersCanChange.isEmpty()) << othersCanChange.toStdString();
        if (c.want == FileReadResult::Read) {
            std::ifstream in(c.path);
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(bytes.toStdString(), text);
            EXPECT_TRUE(error.isEmpty());
        } else {
            EXPECT_TRUE(bytes.isEmpty());
            // A missing file is not an error: the bytes and the error are both empty, and only the
            // result tells.
            EXPECT_EQ(error.isEmpty(), c.want == FileReadResult::Missing) << error.toStdString();
        }
        if (!c.othersCanChange.isEmpty()) {
            EXPECT_EQ(error, QStringLiteral("Refused file \"") + Q(c.path) + QStringLiteral("\": ") + othersCanChange);
        }
    }
}
