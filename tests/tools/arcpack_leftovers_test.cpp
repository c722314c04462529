// Nothing that arcpack writes beside its output outlives the run: killed (SIGKILL, which nothing can
// catch) at any moment of a create, an append or an extract, it leaves the output old or whole, and at
// most a hidden part file that the next command on that output removes. Where the file system has
// unnamed files, an append or an extract that is not replacing anything leaves nothing at all.
#include "tests/support/exhaustive.h"
#include "tests/tools/tool_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using toolstest::BytesWritten;
using toolstest::FolderTakesUnnamedFiles;
using toolstest::kPasswordEnv;
using toolstest::Pattern;
using toolstest::ReadText;
using toolstest::RunningTool;
using toolstest::RunTool;
using toolstest::ToolIo;
using toolstest::WriteText;

namespace {

constexpr size_t kBig = 16u << 20;

std::vector<std::string> Names(const std::string &folder)
{
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// in/: a big file packed into big.arc; stub: a program; out/: where the outputs go.
class Bench
{
public:
    Bench()
    {
        fs::create_directories(dir / "in");
        fs::create_directories(dir / "out");
        WriteText(dir / "in/big.bin", Pattern(kBig, 1));
        WriteText(dir / "in/small.txt", "small\n");
        WriteText(dir / "stub", Pattern(kBig, 2));
        EXPECT_EQ(Arcpack({"create", dir / "big.arc", dir / "in"}).status, 0);
    }
    std::vector<std::string> Args(std::vector<std::string> args) const
    {
        args.insert(args.begin(), ARCPACK_EXE);
        args.insert(args.end(), {"--password", "env:QV_PW"});
        return args;
    }
    toolstest::ToolResult Arcpack(const std::vector<std::string> &args) const
    {
        ToolIo io;
        io.env = kPasswordEnv;
        return RunTool(Args(args), io);
    }
    testsupport::TempDir dir{"quorvel-arcpack-leftovers"};
};

// What a command leaves in out/result when it ran to its end.
enum class Output { Archive, ArchiveAfterStub, BigFile };

struct LeftoverCase {
    const char *name;
    std::vector<std::string> args; // paths under the bench's folder, with "@/"; the output is @/out/result
    bool replaces;                 // an output is there before the command runs
    Output output;
};

const LeftoverCase kLeftoverCases[] = {
    {"create", {"create", "@/out/result", "@/in"}, false, Output::Archive},
    {"create_over_an_archive", {"create", "@/out/result", "@/in"}, true, Output::Archive},
    {"append", {"append", "@/big.arc", "@/stub", "@/out/result"}, false, Output::ArchiveAfterStub},
    {"append_over_an_output",
     {"append", "--force", "@/big.arc", "@/stub", "@/out/result"},
     true,
     Output::ArchiveAfterStub},
    {"extract", {"extract", "@/big.arc", "big.bin", "@/out/result"}, false, Output::BigFile},
    {"extract_over_an_output", {"extract", "--force", "@/big.arc", "big.bin", "@/out/result"}, true, Output::BigFile},
};

// One bench for every row of the program (its big file and archive take a while to make).
class ArcpackLeftovers : public testing::TestWithParam<LeftoverCase>
{
protected:
    static void SetUpTestSuite() { bench_ = new Bench; }
    static void TearDownTestSuite()
    {
        delete bench_;
        bench_ = nullptr;
    }
    static Bench *bench_;
};
Bench *ArcpackLeftovers::bench_ = nullptr;

// Each command is killed at a random point of what it writes (or not at all, when it is done first);
// then the command runs again to its end, and the output folder holds the output alone.
TEST_P(ArcpackLeftovers, AKillAtAnyMomentLeavesNothingOnceTheNextCommandRuns)
{
    const LeftoverCase &c = GetParam();
    const Bench &bench = *bench_;
    const std::string out = bench.dir / "out";
    const bool unnamedFiles = FolderTakesUnnamedFiles(out);
    std::vector<std::string> args;
    for (const std::string &arg : c.args) {
        args.push_back(arg.rfind("@/", 0) == 0 ? std::string(bench.dir / arg.substr(2)) : arg);
    }
    const auto whole = [&](const std::string &path) {
        if (c.output == Output::BigFile) {
            return ReadText(path) == ReadText(bench.dir / "in/big.bin");
        }
        ToolIo io;
        io.env = kPasswordEnv;
        const auto r = RunTool({ARCCAT_EXE, path, "small.txt", "--password", "env:QV_PW"}, io);
        const bool archive = r.status == 0 && r.out == "small\n";
        if (c.output == Output::Archive) {
            return archive;
        }
        const std::string stub = ReadText(bench.dir / "stub");
        return archive && ReadText(path).compare(0, stub.size(), stub) == 0;
    };
    std::mt19937 random(std::random_device{}());
    // A few kills a command in the test command's run, many in the exhaustive one.
    const int trials = testsupport::Exhaustive() ? 20 : 3;
    for (int trial = 0; trial < trials; ++trial) {
        const int64_t point = std::uniform_int_distribution<int64_t>(0, kBig)(random);
        SCOPED_TRACE("killed after " + std::to_string(point) + " bytes written");
        fs::remove_all(out);
        fs::create_directories(out);
        if (c.replaces) {
            ASSERT_EQ(bench.Arcpack({"create", out + "/result", bench.dir / "in"}).status, 0);
        }
        const std::string before = c.replaces ? ReadText(out + "/result") : "";
        ToolIo io;
        io.env = kPasswordEnv;
        RunningTool tool(bench.Args(args), io);
        ASSERT_TRUE(testsupport::WaitUntil([&] { return tool.Ended() || BytesWritten(tool.Pid()) >= point; },
                                           testsupport::kPatience, std::chrono::milliseconds(1)));
        tool.Signal(SIGKILL);
        const auto killed = tool.Wait();
        if (killed.status != 0) {
            EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.err;
            // Killed: the output is as it was.
            EXPECT_EQ(fs::exists(out + "/result"), c.replaces);
            if (c.replaces) {
                EXPECT_TRUE(ReadText(out + "/result") == before) << "the output changed";
            }
            if (unnamedFiles && !c.replaces && std::string(c.name) != "create") {
                EXPECT_EQ(Names(out), std::vector<std::string>{}) << "something was left at once";
            }
        }
        std::vector<std::string> again = args;
        if (std::string(c.name).rfind("create", 0) != 0 &&
            std::find(again.begin(), again.end(), "--force") == again.end()) {
            again.insert(again.begin() + 1, "--force");
        }
        const auto next = bench.Arcpack(again);
        EXPECT_EQ(next.status, 0) << next.err;
        EXPECT_EQ(Names(out), std::vector<std::string>{"result"}) << "a part file outlived the next command";
        EXPECT_TRUE(whole(out + "/result"));
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, ArcpackLeftovers, testing::ValuesIn(kLeftoverCases),
                         [](const testing::TestParamInfo<LeftoverCase> &row) { return std::string(row.param.name); });

} // namespace
