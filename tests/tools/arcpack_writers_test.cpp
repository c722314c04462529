// One writer at a time: arcpack processes that change one archive at once never both write (the one
// refused says "archive in use" and changes nothing), readers are refused alike while a writer writes, an archive
// that cannot be written says why, and the room a deletion gives back stays given back.
#include "tests/support/exhaustive.h"
#include "tests/tools/tool_run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using toolstest::HasFileIn;
using toolstest::kPasswordEnv;
using toolstest::Pattern;
using toolstest::ReadText;
using toolstest::RunInOwnMounts;
using toolstest::RunningTool;
using toolstest::RunTool;
using toolstest::ToolIo;
using toolstest::ToolResult;
using toolstest::WriteText;

namespace {

// A folder with src/ (keep.txt and gone.bin) and a.arc packed from it, password "pw".
class Folder
{
public:
    Folder()
    {
        fs::create_directories(dir / "src");
        WriteText(dir / "src/keep.txt", "kept\n");
        WriteText(dir / "src/gone.bin", Pattern(5000, 1));
        const auto made = Arcpack({"create", dir / "a.arc", dir / "src"});
        EXPECT_EQ(made.status, 0) << made.err;
    }
    ToolResult Arcpack(std::vector<std::string> args, const ToolIo &base = {}) const
    {
        args.insert(args.begin(), ARCPACK_EXE);
        args.insert(args.end(), {"--password", "env:QV_PW"});
        ToolIo io = base;
        io.env.insert(io.env.end(), kPasswordEnv.begin(), kPasswordEnv.end());
        return RunTool(args, io);
    }
    std::vector<std::string> ArcpackArgs(std::vector<std::string> args) const
    {
        args.insert(args.begin(), ARCPACK_EXE);
        args.insert(args.end(), {"--password", "env:QV_PW"});
        return args;
    }
    // The stored file's content, or nothing when the archive does not give it.
    std::optional<std::string> Stored(const std::string &path) const
    {
        ToolIo io;
        io.env = kPasswordEnv;
        const auto r = RunTool({ARCCAT_EXE, dir / "a.arc", path, "--password", "env:QV_PW"}, io);
        return r.status == 0 ? std::optional<std::string>(r.out) : std::nullopt;
    }
    testsupport::TempDir dir{"quorvel-arcpack-writers"};
};

// What one of two changes made at once must show afterwards: done (status 0) and seen in the archive,
// or refused with "archive in use" (status 2) and nowhere to be seen.
struct Change {
    std::vector<std::string> args; // after "arcpack"
    std::function<bool(const Folder &)> seen;
};

void ExpectDoneOrRefused(const Folder &folder, const Change &change, const ToolResult &r, const char *which)
{
    SCOPED_TRACE(which);
    if (r.status == 0) {
        EXPECT_TRUE(change.seen(folder)) << "a change that said it was done is not in the archive";
    } else {
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("archive in use"), std::string::npos) << r.err;
        EXPECT_FALSE(change.seen(folder)) << "a change that was refused is in the archive";
    }
}

// Two arcpack processes change one archive at the same moment, round after round: each that says it is
// done has its change in the archive, each refused one left no trace, and the rest of the archive reads
// back whole.
TEST(ArcpackWriters, TwoChangesAtOnceNeverBothWrite)
{
    const std::string one = Pattern(2u << 20, 11);
    const std::string two = Pattern(2u << 20, 12);
    struct Case {
        const char *name;
        std::function<Change(const Folder &)> first;
        std::function<Change(const Folder &)> second;
    };
    const auto add = [](const std::string &name, const std::string &content, const std::string &input) {
        return [name, content, input](const Folder &f) {
            WriteText(f.dir / input, content);
            return Change{{"add", f.dir / "a.arc", f.dir / input, name},
                          [name, content](const Folder &g) { return g.Stored(name) == content; }};
        };
    };
    const Case kCases[] = {
        {"two_adds", add("one.bin", one, "1.in"), add("two.bin", two, "2.in")},
        {"add_and_delete", add("one.bin", one, "1.in"),
         [](const Folder &f) {
             return Change{{"delete", f.dir / "a.arc", "gone.bin"},
                           [](const Folder &g) { return !g.Stored("gone.bin").has_value(); }};
         }},
        {"two_adds_of_one_name", add("same.bin", one, "1.in"), add("same.bin", two, "2.in")},
    };
    // Each round meets the two at another moment of each other's work: many in the exhaustive run, a few
    // in the test command's.
    const int rounds = testsupport::Exhaustive() ? 10 : 3;
    for (const auto &c : kCases) {
        for (int round = 0; round < rounds; ++round) {
            SCOPED_TRACE(std::string(c.name) + " round " + std::to_string(round));
            Folder folder;
            const Change first = c.first(folder);
            const Change second = c.second(folder);
            ToolIo io;
            io.env = kPasswordEnv;
            RunningTool a(folder.ArcpackArgs(first.args), io);
            RunningTool b(folder.ArcpackArgs(second.args), io);
            const ToolResult ra = a.Wait();
            const ToolResult rb = b.Wait();
            EXPECT_TRUE(ra.status == 0 || rb.status == 0) << ra.err << rb.err;
            if (std::string(c.name) == "two_adds_of_one_name") {
                // Both may be done, one after the other: the name holds the content of one of them.
                const auto stored = folder.Stored("same.bin");
                ASSERT_TRUE(stored.has_value());
                EXPECT_TRUE((ra.status == 0 && *stored == one) || (rb.status == 0 && *stored == two));
                for (const auto *r : {&ra, &rb}) {
                    EXPECT_TRUE(r->status == 0 || r->err.find("archive in use") != std::string::npos) << r->err;
                }
            } else {
                ExpectDoneOrRefused(folder, first, ra, "first");
                ExpectDoneOrRefused(folder, second, rb, "second");
            }
            EXPECT_EQ(folder.Stored("keep.txt"), "kept\n");
        }
    }
}

// A writer at work (an add still reading the file it stores from a pipe) holds the archive: every other
// change, and every reader, is refused and leaves it byte for byte, and once the writer is done its file
// is there and the next change goes through.
TEST(ArcpackWriters, AWriterAtWorkHoldsTheArchiveUntilItIsDone)
{
    Folder folder;
    fs::create_directories(folder.dir / "tmp");
    ASSERT_EQ(::mkfifo((folder.dir / "pipe").c_str(), 0600), 0);
    // Held open for writing here, the pipe keeps the writer waiting for the rest of its input.
    const int feed = ::open((folder.dir / "pipe").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(feed, 0);
    ToolIo held;
    held.env = {"QV_PW=pw", "TMPDIR=" + folder.dir / "tmp"};
    held.stdinFile = folder.dir / "pipe";
    RunningTool writer(folder.ArcpackArgs({"add", folder.dir / "a.arc", "-", "held.bin"}), held);
    // It keeps standard input in the temporary folder only once it has opened the archive.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return writer.Ended() || HasFileIn(writer.Pid(), folder.dir / "tmp"); }));
    ASSERT_FALSE(writer.Ended()) << writer.Wait().err;

    WriteText(folder.dir / "other.bin", "other\n");
    WriteText(folder.dir / "stub", Pattern(3000, 5));
    ASSERT_EQ(folder.Arcpack({"create", folder.dir / "b.arc", folder.dir / "src"}).status, 0);
    const std::string before = ReadText(folder.dir / "a.arc");
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int status;
        std::string out; // for readers
    };
    const Case kCases[] = {
        {"another_add", {"add", folder.dir / "a.arc", folder.dir / "other.bin", "other.bin"}, 2, ""},
        {"a_delete", {"delete", folder.dir / "a.arc", "keep.txt"}, 2, ""},
        {"a_create_over_it", {"create", folder.dir / "a.arc", folder.dir / "src"}, 2, ""},
        {"an_append_over_it",
         {"append", "--force", folder.dir / "b.arc", folder.dir / "stub", folder.dir / "a.arc"},
         2,
         ""},
        {"a_list", {"list", folder.dir / "a.arc"}, 2, ""},
        {"an_extract", {"extract", folder.dir / "a.arc", "keep.txt", "-"}, 2, ""},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        const auto r = folder.Arcpack(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 0) {
            EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        } else {
            EXPECT_NE(r.err.find("archive in use"), std::string::npos) << r.err;
        }
        EXPECT_TRUE(ReadText(folder.dir / "a.arc") == before) << "the archive changed under its writer";
    }

    const std::string fed = Pattern(100000, 9);
    ASSERT_EQ(::write(feed, fed.data(), fed.size()), static_cast<ssize_t>(fed.size()));
    ::close(feed);
    const auto done = writer.Wait();
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(folder.Stored("held.bin"), fed);
    EXPECT_EQ(folder.Arcpack({"add", folder.dir / "a.arc", folder.dir / "other.bin", "other.bin"}).status, 0);
    EXPECT_EQ(folder.Stored("other.bin"), "other\n");
}

// An add or a delete on an archive that cannot be written (a read-only file system, a read-only file
// of another account) names the system's reason, and the archive stays as it was.
TEST(ArcpackWriters, AnArchiveThatCannotBeWrittenSaysWhy)
{
    Folder folder;
    ASSERT_EQ(::chmod(folder.dir.path().c_str(), 0755), 0); // the other account must reach its files
    WriteText(folder.dir / "x.txt", "x\n");
    struct Case {
        const char *name;
        std::string make;   // after the archive is in $t
        std::string runAs;  // in front of arcpack
        std::string change; // the arguments after the archive
        std::string reason;
    };
    const std::string nobody = "setpriv --reuid=nobody --regid=nogroup --clear-groups ";
    const std::string add = "add $t/a.arc " + folder.dir / "x.txt" + " x.txt";
    const std::string remove = "delete $t/a.arc keep.txt";
    const Case kCases[] = {
        {"add_on_a_read_only_file_system", "mount -o remount,ro $t", "", add, "Read-only file system"},
        {"delete_on_a_read_only_file_system", "mount -o remount,ro $t", "", remove, "Read-only file system"},
        {"add_to_another_accounts_read_only_file", "chmod 0444 $t/a.arc", nobody, add, "Permission denied"},
        {"delete_from_another_accounts_read_only_file", "chmod 0444 $t/a.arc", nobody, remove, "Permission denied"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string script = "t=" + folder.dir / "mnt" + "; mkdir -p $t; mount -t tmpfs -o size=4m,mode=0755 " +
            "tmpfs $t; cp " + folder.dir / "a.arc" + " $t/a.arc; chmod 0644 $t/a.arc; " + c.make + "; set +e; " +
            c.runAs + ARCPACK_EXE + " " + c.change + " --password env:QV_PW 2>" + folder.dir / "err" + "; echo $? >" +
            folder.dir / "status" + "; cmp -s $t/a.arc " + folder.dir / "a.arc" + "; echo $? >" +
            folder.dir / "differs";
        ASSERT_EQ(RunInOwnMounts(script, kPasswordEnv), 0);
        const std::string err = ReadText(folder.dir / "err");
        EXPECT_EQ(ReadText(folder.dir / "status"), "2\n") << err;
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
        EXPECT_EQ(err.find("corrupted header"), std::string::npos) << err;
        EXPECT_EQ(ReadText(folder.dir / "differs"), "0\n") << "the archive changed";
    }
}

// The room a deleted file gave back stays with the disk: the next add takes only the little it needs,
// also on a disk that has no room left for the deleted file.
TEST(ArcpackWriters, TheRoomADeletionGivesBackStaysGivenBack)
{
    Folder folder;
    WriteText(folder.dir / "big.bin", Pattern(12u << 20, 3));
    WriteText(folder.dir / "tiny.txt", "abc");
    const std::string script = "t=" + folder.dir / "mnt" + "; mkdir -p $t; mount -t tmpfs -o size=16m tmpfs $t; cp " +
        folder.dir / "a.arc" + " $t/a.arc; " + ARCPACK_EXE + " add $t/a.arc " + folder.dir / "big.bin" +
        " big.bin --password env:QV_PW; " + ARCPACK_EXE + " delete $t/a.arc big.bin --password env:QV_PW; stat -c %s " +
        "$t/a.arc >" + folder.dir / "after-delete" + "; head -c 8m /dev/zero >$t/filler; set +e; " + ARCPACK_EXE +
        " add $t/a.arc " + folder.dir / "tiny.txt" + " tiny.txt --password env:QV_PW 2>" + folder.dir / "err" +
        "; echo $? >" + folder.dir / "status" + "; stat -c %s $t/a.arc >" + folder.dir / "after-add" +
        "; cp $t/a.arc " + folder.dir / "a.arc";
    ASSERT_EQ(RunInOwnMounts(script, kPasswordEnv), 0);
    EXPECT_EQ(ReadText(folder.dir / "status"), "0\n") << ReadText(folder.dir / "err");
    const long afterDelete = std::stol(ReadText(folder.dir / "after-delete"));
    const long afterAdd = std::stol(ReadText(folder.dir / "after-add"));
    EXPECT_LT(afterDelete, 1L << 20);
    EXPECT_LE(afterAdd, afterDelete + (64L << 10)) << "the add took back the deleted file's room";
    EXPECT_EQ(folder.Stored("tiny.txt"), "abc");
    EXPECT_EQ(folder.Stored("keep.txt"), "kept\n");
}

} // namespace
