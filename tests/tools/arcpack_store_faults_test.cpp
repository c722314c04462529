// arcpack add over a stored file on a failing disk, one failing write at a time (a shim preloaded into the
// process makes the N-th write to a file answer EIO or ENOSPC), in a single-file archive and in one of
// part files, plain and encrypted, from a file and from standard input: status 0 only when no write
// failed, status 1 only with every byte of the new file stored and the old file's room said to wait for
// the next writer (a free-space map the disk refused), status 2 with the old file whole, no pending copy
// listed, and once the next writer has been at work no page in use that nothing names. A create over an
// archive and an append under the same faults end as truthfully.
#include "archive/archive_file_system.h"
#include "archive/filesystem/unnamed_page_sweep.h"
#include "archive/host/host_codepage.h"
#include "tests/support/exhaustive.h"
#include "tests/tools/tool_run.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using toolstest::Pattern;
using toolstest::RunTool;
using toolstest::ToolIo;
using toolstest::ToolResult;
using toolstest::WriteText;

namespace {

struct StoreCase {
    const char *name;
    int64_t partSize; // -1: one file
    bool encrypted;
    bool fromStdin; // add ARCHIVE - Big.bin, the new file on standard input
};

const std::string kOldBig = Pattern(250000, 41);
const std::string kNewBig = Pattern(237000, 42);

// The archive the user has, made by the engine (arcpack makes no part files): keep.txt and Big.bin.
void MakeSplitArchive(const StoreCase &c, const std::string &path)
{
    TArchiveFileSystem arc(Utf8ToUtf16Lossless(path), kArcModeCreate, false, c.encrypted ? u"pw" : u"", {}, {}, arcNone,
                           4096, 8, c.partSize);
    for (const auto &[name, bytes] : {std::pair<std::u16string, std::string>{u"\\keep.txt", "kept\n"},
                                      std::pair<std::u16string, std::string>{u"\\Big.bin", kOldBig}}) {
        const int32_t h = arc.FileOpen(name, kArcModeCreate);
        ASSERT_GE(h, 0);
        for (size_t done = 0; done < bytes.size();) {
            const auto n = static_cast<int32_t>(std::min<size_t>(65536, bytes.size() - done));
            ASSERT_EQ(arc.FileWrite(h, bytes.data() + done, n), n);
            done += static_cast<size_t>(n);
        }
        ASSERT_TRUE(arc.FileClose(h));
    }
}

class StoreFolder
{
public:
    StoreFolder(const StoreCase &c, const std::string &from) : case_(c)
    {
        if (from.empty()) {
            WriteText(dir / "new.bin", kNewBig);
            MakeSplitArchive(c, dir / "split.arc");
        } else {
            fs::copy(from, dir.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        }
    }
    ToolIo Io(const std::string &fault = {}) const { return Io(std::vector<std::string>{fault}); }
    // `faults`: the shim's settings (QV_FAULT=..., QV_FAULT_ON=...); none, or empty ones, for no shim.
    ToolIo Io(const std::vector<std::string> &faults) const
    {
        ToolIo io;
        io.env = {"QV_PW=pw"};
        if (!faults.empty() && !faults.front().empty()) {
            io.env.insert(io.env.end(), {"LD_PRELOAD=" DISK_FAULT_SHIM, "ASAN_OPTIONS=verify_asan_link_order=0"});
            io.env.insert(io.env.end(), faults.begin(), faults.end());
        }
        if (case_.fromStdin) {
            io.stdinFile = dir / "new.bin";
        }
        return io;
    }
    std::vector<std::string> Args(std::vector<std::string> args, const char *program = ARCPACK_EXE) const
    {
        args.insert(args.begin(), program);
        if (case_.encrypted) {
            args.insert(args.end(), {"--password", "env:QV_PW"});
        }
        return args;
    }
    ToolResult Add(const std::string &fault = {}) const { return Add(std::vector<std::string>{fault}); }
    ToolResult Add(const std::vector<std::string> &faults) const
    {
        return RunTool(Args({"add", "-q", dir / "split.arc", case_.fromStdin ? "-" : dir / "new.bin", "Big.bin"}),
                       Io(faults));
    }
    std::optional<std::string> Stored(const std::string &path) const
    {
        const ToolResult r = RunTool(Args({dir / "split.arc", path}, ARCCAT_EXE), Io());
        return r.status == 0 ? std::optional<std::string>(r.out) : std::nullopt;
    }
    // Opened for reading only, the archive's maps count no page in use beyond those its files name.
    bool NamesEveryPageInUse() const
    {
        TArchiveFileSystem arc(Utf8ToUtf16Lossless(dir / "split.arc"), 0, false, case_.encrypted ? u"pw" : u"", {}, {},
                               arcNone, 4096, 8, -1);
        return !MayHoldUnnamedPages(arc);
    }

    testsupport::TempDir dir{"quorvel-arc-store-faults"};

private:
    const StoreCase &case_;
};

namespace {

// The sizes of the writes to files the command makes when nothing fails, in their order.
std::vector<unsigned> TraceWrites(const std::vector<std::string> &argv, const ToolIo &base, const std::string &folder)
{
    ToolIo io = base;
    io.env.insert(io.env.end(),
                  {"LD_PRELOAD=" DISK_FAULT_SHIM, "ASAN_OPTIONS=verify_asan_link_order=0",
                   "QV_FAULT_COUNT=" + folder + "/count", "QV_FAULT_TRACE=" + folder + "/trace"});
    const ToolResult r = RunTool(argv, io);
    EXPECT_EQ(r.status, 0) << r.err;
    std::ifstream in(folder + "/trace");
    std::vector<unsigned> sizes;
    for (unsigned size = 0; in >> size;) {
        sizes.push_back(size);
    }
    return sizes;
}

// The writes (numbered from 1) a trial fails: every one in the exhaustive run, else a sample that still
// meets every kind of write: the first and the last ones (the header, the directory, the part files'
// links, the final flush), the first and the last write of each run of writes longer than a page (a
// write back of held pages, those the memory bound forces while the create goes on among them), and a
// few points spread evenly between.
std::vector<int> WritesToFail(const std::vector<unsigned> &sizes, unsigned pageSize)
{
    const int writes = static_cast<int>(sizes.size());
    std::vector<int> points;
    const bool all = testsupport::Exhaustive();
    constexpr int kEnds = 4;
    constexpr int kSpread = 6;
    for (int n = 1; n <= writes; ++n) {
        const bool end = n <= kEnds || n > writes - kEnds;
        const auto longWrite = [&](int m) { return m >= 1 && m <= writes && sizes[m - 1] > pageSize; };
        const bool runEdge = longWrite(n) && (!longWrite(n - 1) || !longWrite(n + 1));
        const bool spread = writes > kSpread && (n - 1) % (writes / kSpread) == 0;
        if (all || end || runEdge || spread) {
            points.push_back(n);
        }
    }
    return points;
}

const StoreCase kAddCases[] = {
    {"one_file_plain", -1, false, false},
    {"one_file_encrypted", -1, true, false},
    {"one_file_encrypted_from_stdin", -1, true, true},
    {"parts_plain", 65536, false, false},
    {"parts_encrypted_from_stdin", 65536, true, true},
};

} // namespace

// One row a kind of archive, so that the rows, which take a while under the sanitizers, run side by side.
class ArcpackAddStoreFaults : public testing::TestWithParam<StoreCase>
{};

TEST_P(ArcpackAddStoreFaults, AnAddThatMeetsAFailedWriteEndsAsItsStatusSays)
{
    const StoreCase &c = GetParam();
    const StoreFolder model(c, {});
    std::vector<unsigned> sizes;
    {
        StoreFolder counted(c, model.dir.path());
        sizes = TraceWrites(counted.Args({"add", "-q", counted.dir / "split.arc",
                                          c.fromStdin ? "-" : counted.dir / "new.bin", "Big.bin"}),
                            counted.Io(), counted.dir.path());
        ASSERT_GE(sizes.size(), 10u);
    }
    const int writes = static_cast<int>(sizes.size());
    const std::vector<int> points = WritesToFail(sizes, 4096);
    std::printf("%s: %zu of %d writes failed in turn\n", c.name, points.size(), writes);
    int done = 0;
    int damaged = 0;
    int failed = 0;
    for (const int n : points) {
        const bool full = n % 2 == 0;
        SCOPED_TRACE("write " + std::to_string(n) + " of " + std::to_string(writes) + (full ? " ENOSPC" : " EIO"));
        StoreFolder folder(c, model.dir.path());
        const ToolResult r = folder.Add("QV_FAULT=write:" + std::to_string(n) + (full ? ":ENOSPC" : ""));
        const auto stored = folder.Stored("Big.bin");
        if (r.status == 0) {
            ++done;
            EXPECT_TRUE(stored == kNewBig)
                << "status 0, but Big.bin is not the new file ("
                << (stored ? std::to_string(stored->size()) + " bytes" : "unreadable") << ")";
        } else if (r.status == 1) {
            // The new file is in; the old one's room waits for the next writer.
            ++damaged;
            EXPECT_NE(r.err.find("Big.bin was stored in " + folder.dir / "split.arc" +
                                 ", but the room of the file it replaced could not be given back (" +
                                 (full ? "No space left on device" : "Input/output error") + ")"),
                      std::string::npos)
                << r.err;
            EXPECT_TRUE(stored == kNewBig)
                << "status 1 says Big.bin is stored, and it is not the new file ("
                << (stored ? std::to_string(stored->size()) + " bytes" : "unreadable") << ")";
        } else {
            ++failed;
            EXPECT_EQ(r.status, 2) << r.err;
            EXPECT_NE(r.err.find(full ? "No space left on device" : "Input/output error"), std::string::npos) << r.err;
            EXPECT_TRUE(stored == kOldBig)
                << "the add failed, and Big.bin is not the old file ("
                << (stored ? std::to_string(stored->size()) + " bytes" : "unreadable") << "): " << r.err;
        }
        const ToolResult listed = RunTool(folder.Args({"list", folder.dir / "split.arc"}), folder.Io());
        EXPECT_EQ(listed.out.find(".pending"), std::string::npos) << listed.out;
        // The next writer gives back what the failed one took and left unnamed.
        WriteText(folder.dir / "probe.txt", "probe\n");
        const ToolResult next = RunTool(
            folder.Args({"add", "-q", folder.dir / "split.arc", folder.dir / "probe.txt", "probe.txt"}), folder.Io());
        ASSERT_EQ(next.status, 0) << next.err;
        EXPECT_EQ(folder.Stored("keep.txt"), "kept\n");
        EXPECT_TRUE(folder.NamesEveryPageInUse()) << "pages in use that nothing names after the next add";
    }
    EXPECT_GT(failed, 0);
    EXPECT_GT(damaged, 0) << "no write came after the new file took its name: the case is not reached";
    EXPECT_EQ(done, 0) << "a write failed and the add said nothing";
}

INSTANTIATE_TEST_SUITE_P(Rows, ArcpackAddStoreFaults, testing::ValuesIn(kAddCases),
                         [](const testing::TestParamInfo<StoreCase> &row) { return std::string(row.param.name); });

// A writer takes an archive's part chain whole or not at all. A part of the chain (one in the middle, the
// last) that fails to open, or whose reads fail, once at each point of an add in turn (after arcpack's
// own look at the chain too): the add either stores the new file whole (status 0) or fails with the
// system's reason (status 2), and every file stored before reads back as it was. It never writes on
// over the parts it could not reach.
TEST(ArcpackStoreFaults, AnAddTakesAPartChainWholeOrNotAtAll)
{
    const StoreCase c{"parts_plain", 65536, false, false};
    const StoreFolder model(c, {});
    ASSERT_TRUE(fs::exists(model.dir / "split.arc3")) << "the archive has too few parts for a middle one";
    int last = 3;
    while (fs::exists(model.dir / ("split.arc" + std::to_string(last + 1)))) {
        ++last;
    }
    for (const auto &[part, kind] :
         std::vector<std::pair<std::string, const char *>>{{"split.arc2", "open"},
                                                           {"split.arc" + std::to_string(last), "open"},
                                                           {"split.arc" + std::to_string(last), "read"}}) {
        SCOPED_TRACE(part);
        const std::string middle = "QV_FAULT_ON=/" + part;
        int calls = 0;
        {
            StoreFolder counted(c, model.dir.path());
            const ToolResult r =
                RunTool(counted.Args({"add", "-q", counted.dir / "split.arc", counted.dir / "new.bin", "n/new.bin"}),
                        counted.Io({"QV_FAULT_COUNT=" + counted.dir / "count", middle}));
            ASSERT_EQ(r.status, 0) << r.err;
            std::ifstream in(counted.dir / "count");
            int fsyncs = 0;
            int writes = 0;
            int opens = 0;
            int reads = 0;
            in >> fsyncs >> writes >> opens >> reads;
            calls = std::string(kind) == "open" ? opens : reads;
            ASSERT_GE(calls, 2) << kind << ": the part is not taken up by the check and the writer both";
        }
        int failed = 0;
        for (int n = 1; n <= calls; ++n) {
            SCOPED_TRACE(std::string(kind) + " " + std::to_string(n) + " of " + std::to_string(calls));
            StoreFolder folder(c, model.dir.path());
            // A new name: the files already stored, in every part, must come through whatever happens.
            const ToolResult r =
                RunTool(folder.Args({"add", "-q", folder.dir / "split.arc", folder.dir / "new.bin", "n/new.bin"}),
                        folder.Io({"QV_FAULT=" + std::string(kind) + ":" + std::to_string(n), middle}));
            const auto big = folder.Stored("Big.bin");
            const auto added = folder.Stored("n/new.bin");
            EXPECT_EQ(folder.Stored("keep.txt"), "kept\n") << r.err;
            EXPECT_TRUE(big == kOldBig) << "status " << r.status << ", and Big.bin is not as it was ("
                                        << (big ? std::to_string(big->size()) + " bytes" : "unreadable")
                                        << "): " << r.err;
            if (r.status == 0) {
                EXPECT_TRUE(added == kNewBig) << "status 0, but n/new.bin is not the new file";
            } else {
                ++failed;
                EXPECT_EQ(r.status, 2) << r.err;
                EXPECT_NE(r.err.find("Input/output error"), std::string::npos) << r.err;
                EXPECT_FALSE(added.has_value()) << "the add failed, and n/new.bin is there: " << r.err;
            }
        }
        EXPECT_GT(failed, 0) << kind << ": no fault reached the add";
    }
}

} // namespace

namespace {

struct WholeCase {
    const char *name;
    std::vector<std::string> args; // "@" stands for the trial's folder, "%" for the model's (read only)
    std::string archive;           // what holds the new content once the command is done
    bool many;                     // the model has the tree of many small files
};

const WholeCase kWholeCases[] = {
    {"create_over_an_archive", {"create", "-q", "@/old.arc", "%/src"}, "old.arc", false},
    {"append", {"append", "-q", "@/old.arc", "%/stub", "@/app"}, "app", false},
    {"create_of_many_small_files_over_an_archive", {"create", "-q", "@/old.arc", "%/many"}, "old.arc", true},
};

} // namespace

// One row a command, side by side as the add's rows.
class ArcpackWholeStoreFaults : public testing::TestWithParam<WholeCase>
{};

// A create over an archive and an append whose N-th write fails (EIO or ENOSPC), for every N: status 0
// only with the new archive (or the output) whole, status 2 with the old archive as it was, no output and
// the system's reason named. A create of many small files holds more pages than it keeps in memory, so
// some go out on their own thread while the create goes on: a failure there is named the same way.
TEST_P(ArcpackWholeStoreFaults, ACreateOrAppendThatMeetsAFailedWriteEndsAsItsStatusSays)
{
    const WholeCase &c = GetParam();
    const std::string oldFile = Pattern(70000, 43);
    const std::string newFile = Pattern(90000, 44);
    testsupport::TempDir model{"quorvel-arc-store-faults"};
    fs::create_directories(model / "old");
    fs::create_directories(model / "src");
    WriteText(model / "old/f.bin", oldFile);
    WriteText(model / "src/f.bin", newFile);
    WriteText(model / "stub", Pattern(4000, 45));
    if (c.many) {
        // About 37 MiB of pages once packed, a data and a map page for each file besides f.bin's: twice
        // more than the create keeps in memory.
        fs::create_directories(model / "many/small");
        WriteText(model / "many/f.bin", newFile);
        for (unsigned i = 0; i < 4500; ++i) {
            WriteText(model / ("many/small/s" + std::to_string(i)), Pattern(100 + i % 500, i));
        }
    }
    ToolIo io;
    io.env = {"QV_PW=pw"};
    ASSERT_EQ(
        RunTool({ARCPACK_EXE, "create", "-q", model / "old.arc", model / "old", "--password", "env:QV_PW"}, io).status,
        0);
    const auto argvIn = [&c, &model](const std::string &dir) {
        std::vector<std::string> argv{ARCPACK_EXE};
        for (const auto &arg : c.args) {
            argv.push_back(arg.rfind('@', 0) == 0       ? dir + arg.substr(1)
                               : arg.rfind('%', 0) == 0 ? model.path() + arg.substr(1)
                                                        : arg);
        }
        argv.insert(argv.end(), {"--password", "env:QV_PW"});
        return argv;
    };
    const auto stored = [&io](const std::string &archive) {
        const ToolResult r = RunTool({ARCCAT_EXE, archive, "f.bin", "--password", "env:QV_PW"}, io);
        return r.status == 0 ? std::optional<std::string>(r.out) : std::nullopt;
    };
    std::vector<unsigned> sizes;
    {
        testsupport::TempDir counted{"quorvel-arc-store-faults"};
        fs::copy_file(model / "old.arc", counted / "old.arc");
        sizes = TraceWrites(argvIn(counted.path()), io, counted.path());
        ASSERT_GE(sizes.size(), 2u);
    }
    const int writes = static_cast<int>(sizes.size());
    const std::vector<int> points = WritesToFail(sizes, 4096);
    std::printf("%s: %zu of %d writes failed in turn\n", c.name, points.size(), writes);
    for (const int n : points) {
        const bool full = n % 2 == 0;
        SCOPED_TRACE("write " + std::to_string(n) + " of " + std::to_string(writes) + (full ? " ENOSPC" : " EIO"));
        testsupport::TempDir trial{"quorvel-arc-store-faults"};
        fs::copy_file(model / "old.arc", trial / "old.arc");
        ToolIo faulty = io;
        faulty.env.insert(faulty.env.end(),
                          {"LD_PRELOAD=" DISK_FAULT_SHIM, "ASAN_OPTIONS=verify_asan_link_order=0",
                           "QV_FAULT=write:" + std::to_string(n) + (full ? ":ENOSPC" : "")});
        const ToolResult r = RunTool(argvIn(trial.path()), faulty);
        if (r.status == 0) {
            EXPECT_TRUE(stored(trial / c.archive) == (c.archive == "app" ? oldFile : newFile))
                << "status 0, and " << c.archive << " does not hold the new content";
        } else {
            EXPECT_EQ(r.status, 2) << r.err;
            EXPECT_NE(r.err.find(full ? "No space left on device" : "Input/output error"), std::string::npos) << r.err;
            EXPECT_TRUE(stored(trial / "old.arc") == oldFile) << "the command failed, and old.arc is not as it was";
            EXPECT_FALSE(fs::exists(trial / "app")) << r.err;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, ArcpackWholeStoreFaults, testing::ValuesIn(kWholeCases),
                         [](const testing::TestParamInfo<WholeCase> &row) { return std::string(row.param.name); });
