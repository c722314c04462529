// The program folder: which folder a start uses, when another account could change what the program
// writes there, the program's own files that never follow a planted link, and the lock that lets one
// instance at a time use a folder.
#include "platform/instance_lock.h"
#include "platform/private_files.h"
#include "platform/program_folder.h"
#include "tests/support/subprocess.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <memory>
#include <optional>
#include <string>
#include <vector>

using testsupport::TempDir;

namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

QString Q(const std::string &s) { return QString::fromStdString(s); }

mode_t ModeOf(const std::string &path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

void Write(const std::string &path, const char *text)
{
    QFile file(Q(path));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
}

// Sets the file-mode mask for a scope.
class ScopedUmask
{
public:
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }

private:
    mode_t old_;
};

} // namespace

TEST(ProgramFolder, ChoiceOfTheFolder)
{
    TempDir dir;
    ASSERT_TRUE(QDir().mkpath(Q(dir / "own")));
    ASSERT_TRUE(QDir().mkpath(Q(dir / "prefix/bin")));
    const QString cwd = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(Q(dir.path())));
    struct Case {
        const char *name;
        ProgramFolderSources sources;
        QString want;
    };
    const QString home = Q(dir / "home");
    const Case cases[] = {
        {"option_first", {Q(dir / "opt"), Q(dir / "env"), Q(dir / "own"), QString(), home}, Q(dir / "opt/")},
        {"relative_option_from_the_current_folder",
         {QStringLiteral("data/../mine"), QString(), Q(dir / "own"), QString(), home},
         Q(dir / "mine/")},
        {"environment_without_option", {QString(), Q(dir / "env"), Q(dir / "own"), QString(), home}, Q(dir / "env/")},
        {"a_folder_of_its_own", {QString(), QString(), Q(dir / "own/"), QString(), home}, Q(dir / "own/")},
        {"installed_in_a_bin_folder",
         {QString(), QString(), Q(dir / "prefix/bin/"), Q(dir / "data"), home},
         Q(dir / "data/quorvel/")},
        {"installed_under_usr",
         {QString(), QString(), QStringLiteral("/usr/lib/quorvel/"), QString(), home},
         home + QStringLiteral("/.local/share/quorvel/")},
        {"relative_data_home_is_ignored",
         {QString(), QString(), QStringLiteral("/usr/bin/"), QStringLiteral("data"), home},
         home + QStringLiteral("/.local/share/quorvel/")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ChooseProgramFolder(c.sources), c.want);
    }
    QDir::setCurrent(cwd);
}

// Whether another account can change (or read) what lies at a path, for each way a folder can be opened
// up: its mode, its owner, its group.
TEST(ProgramFolder, OpenToOtherAccounts)
{
    ASSERT_TRUE(testsupport::RunningAsRoot()) << "the rows owned by another account need chown";
    struct Case {
        const char *name;
        mode_t mode;
        std::optional<uid_t> owner;
        std::optional<gid_t> group;
        bool othersWrite;
        bool othersRead;
    };
    const Case cases[] = {
        {"private", 0700, {}, {}, false, false},
        {"readable_by_all", 0755, {}, {}, false, true},
        {"writable_by_all", 0777, {}, {}, true, true},
        {"sticky_but_writable_by_all", 01777, {}, {}, true, true},
        {"another_accounts", 0700, kNobody, {}, true, true},
        // root's group has no member but root: its rights reach nobody else.
        {"own_private_group", 0770, {}, {}, false, false},
        {"a_shared_group", 0770, {}, kNogroup, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string folder = dir / "folder";
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        if (c.owner || c.group) {
            ASSERT_EQ(::chown(folder.c_str(), c.owner.value_or(-1), c.group.value_or(-1)), 0);
        }
        const QString write = OpenToOtherAccounts(Q(folder), true);
        const QString read = OpenToOtherAccounts(Q(folder), false);
        EXPECT_EQ(!write.isEmpty(), c.othersWrite) << write.toStdString();
        EXPECT_EQ(!read.isEmpty(), c.othersRead) << read.toStdString();
        if (!write.isEmpty()) {
            EXPECT_TRUE(write.startsWith(Q(folder) + QStringLiteral(" can be changed by other accounts")));
        }
    }
    EXPECT_TRUE(OpenToOtherAccounts(QStringLiteral("/nonexistent/quorvel"), true).isEmpty());
}

// The folder is refused for the first thing in it that another account can change: itself, a data
// folder, the profiles, or a file that steers the run.
TEST(ProgramFolder, UnsafeFolderNamesWhatOthersCanChange)
{
    ASSERT_TRUE(testsupport::RunningAsRoot()) << "the row owned by another account needs chown";
    struct Case {
        const char *name;
        const char *entry; // "" for the folder itself
        bool file;
        mode_t mode;
        bool nobodys;
    };
    const Case cases[] = {
        {"folder", "", false, 0777, false},
        {"log_folder", "log", false, 0777, false},
        {"output_folder_of_another_account", "output", false, 0755, true},
        {"include_folder", "include", false, 0773, false},
        {"profiles", "edge_profile", false, 0777, false},
        {"command_script", "cmd.txt", true, 0666, false},
        {"settings_of_another_account", "config.ini", true, 0644, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string folder = dir / "app";
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        for (const char *name : {"log", "output", "out", "include", "edge_profile"})
            ASSERT_EQ(::mkdir((folder + "/" + name).c_str(), 0755), 0);
        Write(folder + "/cmd.txt", "about:blank\r\n");
        Write(folder + "/config.ini", "[Browser]\r\n");
        EXPECT_EQ(UnsafeProgramFolder(Q(folder)), QString());

        const std::string target = *c.entry ? folder + "/" + c.entry : folder;
        ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
        if (c.nobodys) {
            ASSERT_EQ(::chown(target.c_str(), kNobody, kNogroup), 0);
        }
        const QString why = UnsafeProgramFolder(Q(folder));
        EXPECT_TRUE(why.startsWith(QDir::cleanPath(Q(target)) + QStringLiteral(" can be changed by other accounts")))
            << why.toStdString();
    }
}

// A default access list is handed to every file and folder made in its folder, whatever mode the program
// asks for: a program folder or data folder whose list lets another account write what is made there is
// refused, as its access list would be; one that grants others only reading, or write the mask takes
// back, or write to this account alone, is the user's own set-up and is let through.
TEST(ProgramFolder, DefaultAccessListsAreJudgedAsAccessListsAre)
{
    constexpr std::uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10, kOther = 0x20;
    constexpr std::uint32_t kNoId = 0xffffffff;
    struct Entry {
        std::uint16_t tag;
        std::uint16_t perm;
        std::uint32_t id;
    };
    struct Case {
        const char *name;
        const char *entry; // "" for the program folder itself
        std::vector<Entry> list;
        const char *why; // the end of the refusal; "" when the folder is accepted
    };
    // The kernel takes the entries in the order of their tags only.
    const auto named = [](std::uint16_t tag, std::uint16_t perm, std::uint32_t id, std::uint16_t mask) {
        std::vector<Entry> list = {
            {kUserObj, 7, kNoId}, {tag, perm, id}, {kGroupObj, 5, kNoId}, {kMask, mask, kNoId}, {kOther, 5, kNoId}};
        std::sort(list.begin(), list.end(), [](const Entry &a, const Entry &b) { return a.tag < b.tag; });
        return list;
    };
    const std::vector<Entry> ownerOnly = {{kUserObj, 7, kNoId}, {kGroupObj, 5, kNoId}, {kOther, 5, kNoId}};
    const Case cases[] = {
        {"another_user_writes_in_the_folder", "", named(kUser, 7, kNobody, 7), "user 65534)"},
        {"another_group_writes_in_output", "output", named(kGroup, 7, kNogroup, 7), "group 65534)"},
        {"others_write_in_log", "log", {{kUserObj, 7, kNoId}, {kGroupObj, 5, kNoId}, {kOther, 7, kNoId}}, "others)"},
        {"only_the_owner", "", ownerOnly, ""},
        {"another_user_only_reads", "output", named(kUser, 5, kNobody, 7), ""},
        {"write_taken_back_by_the_mask", "", named(kUser, 7, kNobody, 5), ""},
        {"this_account_named", "output", named(kUser, 7, ::geteuid(), 7), ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string folder = dir / "app";
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        for (const char *name : {"log", "output"})
            ASSERT_EQ(::mkdir((folder + "/" + name).c_str(), 0755), 0);
        // The kernel's form: a version, then tag, permissions and id of each entry, little-endian.
        std::string bytes;
        const auto put = [&bytes](std::uint32_t value, int size) {
            for (int i = 0; i < size; ++i)
                bytes += static_cast<char>((value >> (8 * i)) & 0xff);
        };
        put(2, 4);
        for (const Entry &e : c.list) {
            put(e.tag, 2);
            put(e.perm, 2);
            put(e.id, 4);
        }
        const std::string target = *c.entry ? folder + "/" + c.entry : folder;
        ASSERT_EQ(::setxattr(target.c_str(), "system.posix_acl_default", bytes.data(), bytes.size(), 0), 0)
            << std::strerror(errno);
        const QString why = UnsafeProgramFolder(Q(folder));
        if (!*c.why) {
            EXPECT_EQ(why, QString());
            continue;
        }
        EXPECT_TRUE(why.startsWith(QDir::cleanPath(Q(target)) +
                                   QStringLiteral(" gives other accounts write to what is made in it (default ACL, ")))
            << why.toStdString();
        EXPECT_TRUE(why.endsWith(QLatin1String(c.why))) << why.toStdString();
    }
}

// A data folder or start file is judged where it leads, along the whole resolved way: a link to the
// user's own folder (or file) is as good as the folder itself only when nobody else can change the way
// there, nor put something where a link that leads nowhere yet points.
TEST(ProgramFolder, DataFoldersAndStartFilesAreJudgedWhereTheyLead)
{
    ASSERT_TRUE(testsupport::RunningAsRoot()) << "the other account's folder needs chown";
    struct Case {
        const char *name;
        const char *entry;   // in the program folder, a link to `target`
        const char *target;  // under the test's folder
        const char *culprit; // under the test's folder; "" when the folder is accepted
    };
    const Case cases[] = {
        {"folder_of_ours_elsewhere", "include", "own/include", ""},
        {"file_of_ours_elsewhere", "cmd.txt", "own/cmd.txt", ""},
        {"folder_inside_another_accounts_folder", "include", "theirs/mine/include", "theirs"},
        {"output_inside_another_accounts_folder", "output", "theirs/mine/output", "theirs"},
        {"file_inside_another_accounts_folder", "cmd.txt", "theirs/mine/cmd.txt", "theirs"},
        {"link_to_nothing_yet_in_a_folder_open_to_all", "include", "open/include", "open"},
        {"link_to_nothing_in_a_folder_of_ours", "include", "own/missing", ""},
        // The sticky bit keeps what is in the folder; a name nobody holds there is anyone's to make.
        {"link_to_nothing_yet_in_a_sticky_folder_open_to_all", "cmd.txt", "sticky/missing", "sticky"},
        {"file_of_ours_in_a_sticky_folder_open_to_all", "cmd.txt", "sticky/cmd.txt", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        const std::string folder = dir / "app";
        for (const char *name : {"app", "own", "open", "sticky", "theirs", "theirs/mine"})
            ASSERT_EQ(::mkdir((dir / name).c_str(), 0700), 0);
        ASSERT_EQ(::chmod((dir / "open").c_str(), 0777), 0);
        ASSERT_EQ(::chmod((dir / "sticky").c_str(), 01777), 0);
        ASSERT_EQ(::chown((dir / "theirs").c_str(), kNobody, kNogroup), 0);
        const std::string target = dir / c.target;
        if (std::string(c.target).ends_with(".txt")) {
            Write(target, "about:blank\r\n");
            ::chmod(target.c_str(), 0600);
        } else if (!std::string(c.target).ends_with("missing") && !std::string(c.target).starts_with("open/")) {
            ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
        }
        ASSERT_EQ(::symlink(target.c_str(), (folder + "/" + c.entry).c_str()), 0);
        const QString why = UnsafeProgramFolder(Q(folder));
        if (!*c.culprit) {
            EXPECT_EQ(why, QString());
            continue;
        }
        EXPECT_TRUE(why.startsWith(Q(dir / c.culprit) + QStringLiteral(" can be changed by other accounts")))
            << why.toStdString();
        EXPECT_TRUE(why.endsWith(QStringLiteral(" (on the way to ") + Q(folder + "/" + c.entry) + u')'))
            << why.toStdString();
    }
}

// What the program would not use is not judged here: a device in a start file's place is refused when it
// is read, whoever may write to the device.
TEST(ProgramFolder, DeviceInAStartFilesPlaceIsLeftToTheReader)
{
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::symlink("/dev/zero", (dir / "cmd.txt").c_str()), 0);
    ASSERT_EQ(::symlink("/dev/null", (dir / "log").c_str()), 0);
    EXPECT_EQ(UnsafeProgramFolder(Q(dir.path())), QString());
}

TEST(ProgramFolder, StartFilesReadableByOthersAreNamedAndLeftAlone)
{
    TempDir dir;
    Write(dir / "config.ini", "[Browser]\r\n");
    Write(dir / "token.txt", "tok_a=1\r\n");
    Write(dir / "cmd.txt", "about:blank\r\n");
    ::chmod((dir / "config.ini").c_str(), 0600);
    ::chmod((dir / "token.txt").c_str(), 0644);
    ::chmod((dir / "cmd.txt").c_str(), 0604);
    const QStringList lines = StartFilesOpenToOthers(Q(dir.path()));
    ASSERT_EQ(lines.size(), 2) << lines.join(u'\n').toStdString();
    EXPECT_TRUE(lines[0].startsWith(Q(dir / "token.txt") + QStringLiteral(" can be read by other accounts")));
    EXPECT_TRUE(lines[1].startsWith(Q(dir / "cmd.txt") + QStringLiteral(" can be read by other accounts")));
    EXPECT_EQ(ModeOf(dir / "token.txt"), 0644u);
    EXPECT_EQ(ModeOf(dir / "cmd.txt"), 0604u);
}

// The program's own files (its log, the lock) open only as regular files of its account, never through a
// link put in their place, and are made private whatever the mask; a file that is there keeps its mode.
TEST(PrivateFiles, OwnFilesOpenOnlyAsTheAccountsRegularFiles)
{
    ASSERT_TRUE(testsupport::RunningAsRoot()) << "the file of another account needs chown";
    const ScopedUmask mask(0);
    enum class Put { Nothing, OwnFile, LinkToAFile, FileOfAnotherAccount, Fifo, Folder };
    struct Case {
        const char *name;
        Put put;
        const char *refusal; // "" when it opens
        mode_t mode;         // of what lies at the path afterwards, when it opens
    };
    const Case cases[] = {
        {"new_file_is_private", Put::Nothing, "", 0600},
        {"existing_file_keeps_its_mode", Put::OwnFile, "", 0644},
        {"link_in_its_place", Put::LinkToAFile, "a symbolic link", 0},
        {"file_of_another_account", Put::FileOfAnotherAccount, "it belongs to uid 65534", 0},
        {"fifo_in_its_place", Put::Fifo, "not a regular file", 0},
        {"folder_in_its_place", Put::Folder, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir / "20240102.txt";
        const std::string elsewhere = dir / "elsewhere.txt";
        Write(elsewhere, "");
        switch (c.put) {
        case Put::Nothing:
            break;
        case Put::OwnFile:
            Write(path, "");
            ::chmod(path.c_str(), 0644);
            break;
        case Put::LinkToAFile:
            ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
            break;
        case Put::FileOfAnotherAccount:
            Write(path, "");
            ASSERT_EQ(::chown(path.c_str(), kNobody, kNogroup), 0);
            break;
        case Put::Fifo:
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
            break;
        case Put::Folder:
            ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
            break;
        }
        QString error;
        UniqueFd fd = OpenPrivateFile(Q(path), O_WRONLY | O_APPEND, &error);
        if (c.put == Put::Folder) {
            EXPECT_FALSE(fd);
            EXPECT_TRUE(error.startsWith(QStringLiteral("Cannot create file \"") + Q(path))) << error.toStdString();
            continue;
        }
        if (*c.refusal) {
            EXPECT_FALSE(fd);
            EXPECT_EQ(error, QStringLiteral("Refused file \"") + Q(path) + QStringLiteral("\": ") + c.refusal);
        } else {
            ASSERT_TRUE(fd) << error.toStdString();
            EXPECT_EQ(ModeOf(path), c.mode);
            EXPECT_EQ(::write(fd.get(), "line\n", 5), 5);
        }
        QFile other(Q(elsewhere));
        ASSERT_TRUE(other.open(QIODevice::ReadOnly));
        EXPECT_EQ(other.readAll(), QByteArray()) << "written through the link";
    }
}

TEST(PrivateFiles, MissingFoldersAreMadePrivateExistingOnesKeepTheirMode)
{
    const ScopedUmask mask(0);
    TempDir dir;
    ASSERT_EQ(::mkdir((dir / "shared").c_str(), 0755), 0);
    QString error;
    ASSERT_TRUE(MakePrivateFolder(Q(dir / "shared/a/b/"), &error)) << error.toStdString();
    EXPECT_EQ(ModeOf(dir / "shared"), 0755u);
    EXPECT_EQ(ModeOf(dir / "shared/a"), 0700u);
    EXPECT_EQ(ModeOf(dir / "shared/a/b"), 0700u);
    EXPECT_TRUE(MakePrivateFolder(Q(dir / "shared/a"), &error));

    Write(dir / "file", "");
    EXPECT_FALSE(MakePrivateFolder(Q(dir / "file/sub"), &error));
    EXPECT_TRUE(error.startsWith(QStringLiteral("Cannot create folder \"") + Q(dir / "file/sub")))
        << error.toStdString();
}

// One holder per folder; the holder's process id is named to whoever finds it taken; a child started
// while it is held does not keep it after the holder lets go.
TEST(InstanceLock, OneHolderPerFolderAndNoChildKeepsIt)
{
    TempDir dir;
    QString detail;
    auto first = std::make_unique<InstanceLock>();
    ASSERT_EQ(first->Claim(Q(dir.path()), &detail), InstanceLock::Outcome::Held) << detail.toStdString();
    EXPECT_EQ(ModeOf(dir / "quorvel.lock"), 0600u);

    InstanceLock second;
    EXPECT_EQ(second.Claim(Q(dir.path()), &detail), InstanceLock::Outcome::Busy);
    EXPECT_EQ(detail, QString::number(::getpid()));
    EXPECT_FALSE(second.Held());

    TempDir other;
    InstanceLock elsewhere;
    EXPECT_EQ(elsewhere.Claim(Q(other.path()), &detail), InstanceLock::Outcome::Held);

    // A child that inherits every descriptor not marked close-on-exec.
    testsupport::Subprocess child;
    std::string error;
    ASSERT_TRUE(child.Start({"sleep", "600"}, std::string(), &error)) << error;
    first.reset();
    EXPECT_EQ(second.Claim(Q(dir.path()), &detail), InstanceLock::Outcome::Held) << "the child kept the lock";
    child.Stop();

    TempDir linked;
    ASSERT_EQ(::symlink((other / "quorvel.lock").c_str(), (linked / "quorvel.lock").c_str()), 0);
    InstanceLock throughLink;
    EXPECT_EQ(throughLink.Claim(Q(linked.path()), &detail), InstanceLock::Outcome::Failed);
    EXPECT_TRUE(detail.contains(QStringLiteral("a symbolic link"))) << detail.toStdString();
}
