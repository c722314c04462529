// Files written beside their targets: the target changes only by the one rename, and the sweep removes
// what a killed writer left and nothing that a living one holds or that only looks alike.
#include "beside/beside_file.h"
#include "tests/support/subprocess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using testsupport::TempDir;

namespace {

// An unreadable file gives the marker "<missing>", so a test can tell it from a file that exists
// and is empty, which gives "".
std::string BytesOf(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "<missing>";
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The stream is a temporary that closes at the end of the statement, so the bytes are in the file
// before the caller's next step. An existing file is cut to nothing first.
void WriteAll(const std::string &path, const std::string &bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// lstat looks at the name itself, not where a link leads, so a symbolic link counts as present
// even if its destination is gone.
bool Exists(const std::string &path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The names in `folder` other than `keep`.
std::vector<std::string> NamesBeside(const std::string &folder, const std::string &keep)
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name != keep)
            names.push_back(name);
    }
    // A directory lists its entries in no fixed order, so they are sorted before anyone compares
    // them.
    std::sort(names.begin(), names.end());
    return names;
}

// The step the test hook refuses, with ENOSPC; the count of folder flushes it refuses before that.
BesideStep g_refused = BesideStep::Create;
int g_syncsToPass = 0;

// Runs at each step the hook is told of: 0 lets the step go on, anything else is the errno it
// fails with. Its settings are globals because it is installed as a plain function.
int RefuseOneStep(BesideStep step)
{
    if (step != g_refused)
        return 0;
    // The count is tested before it drops: with 0 the first flush is refused, with 1 the first
    // passes and the second is refused.
    if (step == BesideStep::Sync && g_syncsToPass-- > 0)
        return 0;
    return ENOSPC;
}

// Sets the globals before installing the hook, and takes the hook out on every way out of the
// scope, so a refusal can't leak into later steps or tests.
struct HookScope {
    HookScope(BesideStep step, int syncsToPass)
    {
        g_refused = step;
        g_syncsToPass = syncsToPass;
        SetBesideStepHook(RefuseOneStep);
    }
    ~HookScope() { SetBesideStepHook(nullptr); }
};

} // namespace

// Each case opens, writes, seals, commits and discards one file, checking the target before the
// commit and again once the writer is gone.
TEST(BesideFile, TheTargetChangesOnlyByTheOneRename)
{
    using Kind = BesideFile::Kind;
    enum class Fault { None, Rename, FolderSync };
    struct Case {
        const char *name;
        Kind kind;
        bool replace;
        bool exists;
        Fault fault;
        int want; // Commit's answer
        // Separate from `want` because an error does not always mean the target is unchanged: in
        // folder_flush_refused Commit answers ENOSPC, yet the rename has happened and the target
        // reads "new".
        bool committed;
        const char *target; // afterwards
    };
    const Case kCases[] = {
        {"named_replaces", Kind::Named, true, true, Fault::None, 0, true, "new"},
        {"unnamed_replaces", Kind::Unnamed, true, true, Fault::None, 0, true, "new"},
        {"named_creates", Kind::Named, false, false, Fault::None, 0, true, "new"},
        {"unnamed_creates", Kind::Unnamed, false, false, Fault::None, 0, true, "new"},
        {"named_keeps_a_target_that_appeared", Kind::Named, false, true, Fault::None, EEXIST, false, "old"},
        {"unnamed_keeps_a_target_that_appeared", Kind::Unnamed, false, true, Fault::None, EEXIST, false, "old"},
        {"rename_refused", Kind::Named, true, true, Fault::Rename, ENOSPC, false, "old"},
        {"folder_flush_refused", Kind::Unnamed, true, true, Fault::FolderSync, ENOSPC, true, "new"},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string target = dir / "out.bin";
        if (c.exists)
            WriteAll(target, "old");
        {
            BesideFile file;
            // Filled beforehand so that the empty string expected for an unnamed file can only
            // come from the writer clearing the buffer.
            char watched[4096] = "stale";
            file.WatchName(watched, sizeof watched);
            ASSERT_EQ(file.Open(target, c.kind, 0644), 0);
            EXPECT_EQ(file.Unnamed(), c.kind == Kind::Unnamed);
            // What a signal handler would remove: the name the file has, and nothing once it has none.
            EXPECT_EQ(std::string(watched), c.kind == Kind::Named ? file.Path() : "");
            ASSERT_EQ(::write(file.Handle(), "new", 3), 3);
            // The mode differs from the 0644 given to Open, so the check of the committed file
            // shows that Seal's mode is the one that lasts.
            ASSERT_EQ(file.Seal(0640), 0);
            EXPECT_EQ(BytesOf(target), c.exists ? "old" : "<missing>");
            int got = 0;
            {
                // The file's own flush passes: only the folder's, after the rename, is refused.
                const HookScope hook(c.fault == Fault::Rename ? BesideStep::Rename : BesideStep::Sync,
                                     c.fault == Fault::FolderSync ? 0 : 1 << 20);
                // The hook goes in only now, so nothing Open or Seal did could be refused. Cases
                // without a fault also run under it, but with 1 << 20 flushes to pass they never
                // reach a refusal.
                got = file.Commit(c.replace);
            }
            EXPECT_EQ(got, c.want);
            EXPECT_EQ(file.Committed(), c.committed);
            // After a failed commit a named file still has its temporary name, as in
            // rename_refused, and the watched buffer must go on showing it until Discard.
            EXPECT_EQ(std::string(watched), c.committed || c.kind == Kind::Unnamed ? "" : file.Path());
            file.Discard();
            EXPECT_EQ(std::string(watched), "");
        }
        EXPECT_EQ(BytesOf(target), c.target);
        if (c.committed) {
            struct stat st {};
            ASSERT_EQ(::stat(target.c_str(), &st), 0);
            // The mask drops the file type bits and keeps the permissions: 0100640 becomes 0640.
            EXPECT_EQ(st.st_mode & 07777, 0640u);
        }
        EXPECT_EQ(NamesBeside(dir.path(), "out.bin"), std::vector<std::string>());
    }
}

TEST(BesideFile, AFolderOrAMissingFolderIsRefusedAtOpen)
{
    TempDir dir;
    BesideFile file;
    // The same object is used for all three attempts, so a failed Open must leave it closed and
    // ready for another.
    EXPECT_EQ(file.Open(dir.path(), BesideFile::Kind::Named, 0600), EISDIR);
    EXPECT_EQ(file.Open(dir / "missing/out.bin", BesideFile::Kind::Named, 0600), ENOENT);
    EXPECT_EQ(file.Open(dir / "missing/out.bin", BesideFile::Kind::Unnamed, 0600), ENOENT);
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(file.Commit(true), EBADF);
}

// A leading dot, 250 letters, ".tmp-" and 16 digits would make 272 bytes, over the usual limit of
// 255 for one name. The name must therefore be shortened and still be recognised as belonging to
// this target.
TEST(BesideFile, TheNameOfALongTargetStillFits)
{
    TempDir dir;
    const std::string target = dir / std::string(250, 'n');
    BesideFile file;
    ASSERT_EQ(file.Open(target, BesideFile::Kind::Named, 0600), 0);
    EXPECT_TRUE(IsBesideNameOf(target, file.Path()));
    EXPECT_EQ(file.Commit(true), 0);
    EXPECT_EQ(BytesOf(target), "");
}

// The sweep of one folder: dead leftovers go (a chain's further parts too); what a living writer marks,
// what an open holds under a share lock or an archive's writer lock, what only looks alike, a link and
// another account's file stay.
TEST(BesideSweep, RemovesWhatNoLivingProcessHolds)
{
    TempDir dir;
    const std::string folder = dir.path();
    // The second name has 17 digits: the usual 16 and then a part number, 1.
    const std::string dead[] = {folder + "/.text.txt.tmp-0123456789abcdef", folder + "/.site.arc.tmp-fedcba98765432101",
                                folder + "/.a b.tmp-00112233445566aa"};
    for (const auto &path : dead)
        WriteAll(path, "half written");
    enum class Hold { None, ShareLock, WriterLock, OtherAccount, Link };
    struct Kept {
        const char *name;
        std::string path;
        Hold hold;
    };
    const Kept kept[] = {
        {"look_alike_words", folder + "/.notes.tmp-draft", Hold::None},
        {"upper_case_digits", folder + "/.x.tmp-0123456789ABCDEF", Hold::None},
        {"no_leading_dot", folder + "/x.tmp-0123456789abcdef", Hold::None},
        {"short_digits", folder + "/.x.tmp-0123456789abcde", Hold::None},
        {"letters_after_the_digits", folder + "/.x.tmp-0123456789abcdefg", Hold::None},
        {"held_by_a_share_lock", folder + "/.y.tmp-1111111111111111", Hold::ShareLock},
        {"held_by_an_archive_writer_lock", folder + "/.v.tmp-4444444444444444", Hold::WriterLock},
        {"another_accounts", folder + "/.z.tmp-2222222222222222", Hold::OtherAccount},
        {"a_link", folder + "/.w.tmp-3333333333333333", Hold::Link},
    };
    std::vector<int> holders;
    for (const auto &k : kept) {
        SCOPED_TRACE(k.name);
        if (k.hold == Hold::Link) {
            ASSERT_EQ(::symlink((folder + "/.notes.tmp-draft").c_str(), k.path.c_str()), 0);
            continue;
        }
        WriteAll(k.path, "keep");
        if (k.hold == Hold::OtherAccount) {
            // The test runs as root, which could delete this file, so it stays only if the sweep
            // looks at the owner.
            ASSERT_EQ(::chown(k.path.c_str(), 65534, 65534), 0) << "another account's file needs root";
        }
        if (k.hold == Hold::ShareLock || k.hold == Hold::WriterLock) {
            const int fd = ::open(k.path.c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            holders.push_back(fd);
            // Locks just the first byte: the start is 0 from the initialiser, which also leaves
            // l_pid at the 0 that F_OFD_SETLK demands. Both kinds of lock belong to the open
            // descriptor, so the sweep meets them even within this process, and they last until
            // `holders` is closed.
            struct flock first {};
            first.l_type = F_WRLCK;
            first.l_whence = SEEK_SET;
            first.l_len = 1;
            ASSERT_EQ(k.hold == Hold::ShareLock ? ::flock(fd, LOCK_SH) : ::fcntl(fd, F_OFD_SETLK, &first), 0);
        }
    }
    BesideFile living;
    ASSERT_EQ(living.Open(folder + "/live.txt", BesideFile::Kind::Named, 0600), 0);

    std::vector<std::string> removed = SweepDeadBesideIn(folder);
    std::sort(removed.begin(), removed.end());
    std::vector<std::string> want(std::begin(dead), std::end(dead));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(removed, want);
    for (const auto &path : dead)
        EXPECT_FALSE(Exists(path)) << path;
    for (const auto &k : kept)
        EXPECT_TRUE(Exists(k.path)) << k.name;
    EXPECT_TRUE(Exists(living.Path()));
    // The commit shows that the sweep left the living writer's file usable, not merely present.
    EXPECT_EQ(living.Commit(true), 0);
    for (const int fd : holders)
        ::close(fd);
}

// A writer killed with SIGKILL leaves its file; its lock went with it, so the next sweep of its target
// takes it, while another target's leftover and the parts kept stay.
TEST(BesideSweep, TakesAKilledWritersFileOfOneTarget)
{
    TempDir dir;
    const std::string target = dir / "site.arc";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        BesideFile file;
        // _exit keeps the child out of the test framework's exit handling. The parent's read then
        // meets the end of the pipe and its check on `n` fails instead of hanging.
        if (file.Open(target, BesideFile::Kind::Named, 0600) != 0)
            ::_exit(1);
        const std::string path = file.Path() + "\n";
        [[maybe_unused]] const ssize_t n = ::write(ready[1], path.data(), path.size());
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char buffer[4096];
    // Blocks until the child has its file open, so the first sweep can't run too early. The last
    // byte read is the newline, which is cut off below.
    const ssize_t n = ::read(ready[0], buffer, sizeof buffer);
    ::close(ready[0]);
    ASSERT_GT(n, 1);
    const std::string part(buffer, static_cast<size_t>(n) - 1);
    EXPECT_TRUE(IsBesideNameOf(target, part));
    const std::string kept = target + ".tmp-x"; // a name no writer gives
    // Shaped like a further part of this target, 16 digits and a 1, so only its place in the list
    // handed to the sweep protects it.
    const std::string keptPart = dir / ".site.arc.tmp-abababababababab1";
    const std::string others = dir / ".other.arc.tmp-abababababababab";
    for (const auto &path : {kept, keptPart, others})
        WriteAll(path, "x");

    EXPECT_EQ(SweepDeadBesideOf(target, {keptPart}), std::vector<std::string>());
    EXPECT_TRUE(Exists(part)) << "a living writer's file was taken";
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    // Waiting for the child makes sure the process is gone and its descriptors are closed. Without
    // it the sweep could still find the lock held.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(SweepDeadBesideOf(target, {keptPart}), std::vector<std::string>{part});
    EXPECT_FALSE(Exists(part));
    for (const auto &path : {kept, keptPart, others})
        EXPECT_TRUE(Exists(path)) << path;
}
