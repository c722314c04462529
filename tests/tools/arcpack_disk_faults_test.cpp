// arcpack on a failing disk, one failing call at a time (a shim preloaded into the process makes the
// N-th flush, or the N-th write to a file, answer EIO): a flush that fails fails the command with the
// system's reason and leaves every archive whole, and a delete whose room cannot be given back says it
// is done with that damage, which the next change mends.
#include "tests/tools/tool_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using toolstest::Pattern;
using toolstest::ReadText;
using toolstest::RunTool;
using toolstest::ToolIo;
using toolstest::ToolResult;
using toolstest::WriteText;

namespace {

// A folder with src/ (keep.txt, big.bin), src2/ (other.txt), a stub program, and a.arc packed from src.
class FaultFolder
{
public:
    FaultFolder()
    {
        fs::create_directories(dir / "src");
        fs::create_directories(dir / "src2");
        WriteText(dir / "src/keep.txt", "kept\n");
        WriteText(dir / "src/big.bin", big);
        WriteText(dir / "src2/other.txt", "other\n");
        WriteText(dir / "k.bin", Pattern(big.size(), 32));
        WriteText(dir / "stub", Pattern(5000, 33));
        EXPECT_EQ(Arcpack({"create", "-q", dir / "a.arc", dir / "src"}).status, 0);
    }
    ToolResult Arcpack(std::vector<std::string> args, const std::string &fault = {}) const
    {
        args.insert(args.begin(), ARCPACK_EXE);
        ToolIo io;
        if (!fault.empty()) {
            io.env = {"LD_PRELOAD=" DISK_FAULT_SHIM, "ASAN_OPTIONS=verify_asan_link_order=0", fault};
        }
        return RunTool(args, io);
    }
    // The stored file's content, or nothing when the archive does not give it.
    std::optional<std::string> Stored(const std::string &archive, const std::string &path) const
    {
        const ToolResult r = RunTool({ARCCAT_EXE, dir / archive, path});
        return r.status == 0 ? std::optional<std::string>(r.out) : std::nullopt;
    }
    // The number of flushes and of writes to files the command makes when nothing fails.
    std::pair<int, int> Count(const std::vector<std::string> &args) const
    {
        const ToolResult r = Arcpack(args, "QV_FAULT_COUNT=" + dir / "count");
        EXPECT_EQ(r.status, 0) << r.err;
        std::ifstream in(dir / "count");
        std::pair<int, int> counted{0, 0};
        in >> counted.first >> counted.second;
        return counted;
    }

    testsupport::TempDir dir{"quorvel-arc-faults"};
    std::string big = Pattern(300000, 31);
};

// Every flush each writing command makes, failed in turn: the command names the system's reason and says
// what the disk holds. A flush before the change is in fails the command (status 2) with the archive (and
// any output) as it was; one after a command has put its change in place (an add or a delete in the
// archive, a new archive or output under its name) says so, as a change the disk did not confirm
// (status 1), and the change is there. An output is whole either way.
TEST(ArcpackDiskFaults, AFailedFlushFailsTheCommand)
{
    struct Case {
        const char *name;
        std::function<std::vector<std::string>(const FaultFolder &)> args;
        std::function<void(const FaultFolder &)> whole;   // what must hold afterwards
        std::function<bool(const FaultFolder &)> changed; // whether the change is in
        const char *target;                               // the file the change is made to
    };
    const auto archiveWhole = [](const FaultFolder &f) {
        EXPECT_EQ(f.Stored("a.arc", "keep.txt"), "kept\n");
        EXPECT_TRUE(f.Stored("a.arc", "big.bin") == f.big) << "big.bin is not as it was";
    };
    const Case kCases[] = {
        {"add",
         [](const FaultFolder &f) {
             return std::vector<std::string>{"add", f.dir / "a.arc", f.dir / "k.bin", "k.bin"};
         },
         archiveWhole, [](const FaultFolder &f) { return f.Stored("a.arc", "k.bin") == ReadText(f.dir / "k.bin"); },
         "a.arc"},
        {"delete",
         [](const FaultFolder &f) {
             return std::vector<std::string>{"delete", f.dir / "a.arc", "keep.txt"};
         },
         [](const FaultFolder &f) { EXPECT_TRUE(f.Stored("a.arc", "big.bin") == f.big) << "big.bin is not as it was"; },
         [](const FaultFolder &f) { return !f.Stored("a.arc", "keep.txt").has_value(); }, "a.arc"},
        {"create_over_an_archive",
         [](const FaultFolder &f) {
             return std::vector<std::string>{"create", "-q", f.dir / "a.arc", f.dir / "src2"};
         },
         [](const FaultFolder &f) {
             const auto kept = f.Stored("a.arc", "keep.txt");
             EXPECT_TRUE(kept == "kept\n" || f.Stored("a.arc", "other.txt") == "other\n");
         },
         [](const FaultFolder &f) { return f.Stored("a.arc", "other.txt") == "other\n"; }, "a.arc"},
        {"append",
         [](const FaultFolder &f) {
             return std::vector<std::string>{"append", "-q", f.dir / "a.arc", f.dir / "stub", f.dir / "app"};
         },
         [archiveWhole](const FaultFolder &f) {
             archiveWhole(f);
             EXPECT_TRUE(!fs::exists(f.dir / "app") || f.Stored("app", "keep.txt") == "kept\n");
         },
         [](const FaultFolder &f) { return fs::exists(f.dir / "app"); }, "app"},
        {"extract_to_a_file",
         [](const FaultFolder &f) {
             return std::vector<std::string>{"extract", "-q", f.dir / "a.arc", "big.bin", f.dir / "out.bin"};
         },
         [](const FaultFolder &f) {
             EXPECT_TRUE(!fs::exists(f.dir / "out.bin") || ReadText(f.dir / "out.bin") == f.big);
         },
         [](const FaultFolder &f) { return fs::exists(f.dir / "out.bin"); }, "out.bin"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        int unconfirmed = 0;
        int flushes = 0;
        {
            FaultFolder folder;
            flushes = folder.Count(c.args(folder)).first;
            EXPECT_GE(flushes, 1);
        }
        for (int n = 1; n <= flushes; ++n) {
            SCOPED_TRACE("flush " + std::to_string(n) + " of " + std::to_string(flushes));
            FaultFolder folder;
            const ToolResult r = folder.Arcpack(c.args(folder), "QV_FAULT=fsync:" + std::to_string(n));
            EXPECT_NE(r.err.find("Input/output error"), std::string::npos) << r.err;
            c.whole(folder);
            if (r.status == 1) {
                ++unconfirmed;
                EXPECT_NE(r.err.find(folder.dir / c.target), std::string::npos) << r.err;
                EXPECT_NE(r.err.find("in place, but the disk did not confirm it: Input/output error"),
                          std::string::npos)
                    << r.err;
                EXPECT_TRUE(c.changed(folder)) << "status 1 says the change is in place, and it is not";
            } else {
                EXPECT_EQ(r.status, 2) << r.err;
                EXPECT_FALSE(c.changed(folder)) << "status 2 says nothing changed, and the change is in: " << r.err;
            }
            EXPECT_EQ(folder.Arcpack({"list", folder.dir / "a.arc"}).status, 0);
        }
        EXPECT_GT(unconfirmed, 0) << "no flush came after the change was in";
    }
}

// Every write a delete makes, failed in turn: the delete either changed nothing (status 2, the file
// whole) or took the file away and says so with its damage (status 1); the next add then finds the
// deleted file's room free again and the archive does not grow for a file of the same size.
TEST(ArcpackDiskFaults, ADeleteWhoseRoomCannotBeGivenBackSaysSoAndTheNextChangeMendsIt)
{
    int writes = 0;
    int64_t created = 0;
    {
        FaultFolder folder;
        created = static_cast<int64_t>(fs::file_size(folder.dir / "a.arc"));
        writes = folder.Count({"delete", folder.dir / "a.arc", "big.bin"}).second;
        EXPECT_GE(writes, 2);
    }
    int damaged = 0;
    for (int n = 1; n <= writes; ++n) {
        SCOPED_TRACE("write " + std::to_string(n) + " of " + std::to_string(writes));
        FaultFolder folder;
        const ToolResult r =
            folder.Arcpack({"delete", folder.dir / "a.arc", "big.bin"}, "QV_FAULT=write:" + std::to_string(n));
        ASSERT_NE(r.status, 0) << "a write failed and the delete said nothing";
        if (r.status == 2) {
            EXPECT_TRUE(folder.Stored("a.arc", "big.bin") == folder.big) << "big.bin is not as it was: " << r.err;
        } else {
            ++damaged;
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_NE(r.err.find("big.bin was deleted from " + folder.dir / "a.arc" +
                                 ", but its room could not be given back"),
                      std::string::npos)
                << r.err;
            EXPECT_FALSE(folder.Stored("a.arc", "big.bin").has_value());
        }
        const ToolResult added = folder.Arcpack({"add", folder.dir / "a.arc", folder.dir / "k.bin", "k.bin"});
        ASSERT_EQ(added.status, 0) << added.err;
        EXPECT_TRUE(folder.Stored("a.arc", "k.bin") == ReadText(folder.dir / "k.bin")) << "k.bin is not what was added";
        EXPECT_EQ(folder.Stored("a.arc", "keep.txt"), "kept\n");
        const ToolResult listed = folder.Arcpack({"list", folder.dir / "a.arc"});
        EXPECT_EQ(listed.out.find(".pending"), std::string::npos) << listed.out;
        if (r.status == 1) {
            // The big file's pages hold the new one: the archive keeps about its size.
            EXPECT_LE(static_cast<int64_t>(fs::file_size(folder.dir / "a.arc")), created + 65536);
        }
    }
    EXPECT_GE(damaged, 1) << "no write failed after the file was gone: the case is not reached";
}

} // namespace
