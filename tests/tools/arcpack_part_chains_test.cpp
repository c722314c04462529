// arcpack and arccat on archives kept in a chain of part files whose chain is damaged. A chain that ends
// before pages the archive holds in use (a part's link to the next lost, the last part or the one file
// cut short) is refused by every writer, which names where it ends and leaves every file as it was, so
// that the link mended brings everything back; the readers read what the chain holds and say the archive
// is cut short (status 1). A chain that does not open names the part that broke it. And create never
// replaces a part from the middle of another archive's chain unless it is forced to, and then that file
// alone.
#include "archive/archive_file_system.h"
#include "archive/host/host_codepage.h"
#include "tests/tools/tool_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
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

const std::string kKeep = "kept\n";
const std::string kBigStored = Pattern(250000, 51);
// Sixteen pages' data, two whole extents: the last of them ends the archive.
const std::string kLate = Pattern(16 * 4064, 52);

// split.arc as the engine makes it (arcpack makes no part files), in parts of 64 KiB or in one file:
// keep.txt among the first pages, Big.bin across the middle parts, late.bin among the last pages.
class ChainFolder
{
public:
    explicit ChainFolder(int64_t partSize = 65536)
    {
        TArchiveFileSystem arc(Utf8ToUtf16Lossless(dir / "split.arc"), kArcModeCreate, false, u"", {}, {}, arcNone,
                               4096, 8, partSize);
        for (const auto &[name, bytes] : {std::pair<std::u16string, const std::string *>{u"\\keep.txt", &kKeep},
                                          {u"\\Big.bin", &kBigStored},
                                          {u"\\late.bin", &kLate}}) {
            const int32_t h = arc.FileOpen(name, kArcModeCreate);
            EXPECT_GE(h, 0);
            for (size_t done = 0; done < bytes->size();) {
                const auto n = static_cast<int32_t>(std::min<size_t>(65536, bytes->size() - done));
                EXPECT_EQ(arc.FileWrite(h, bytes->data() + done, n), n);
                done += static_cast<size_t>(n);
            }
            EXPECT_TRUE(arc.FileClose(h));
        }
        lastPageInUse = arc.FSMHandle()->LastPageInUse();
        WriteText(dir / "new.bin", Pattern(30000, 53));
    }
    // The part files of the chain as made: split.arc, split.arc1, ...
    std::vector<std::string> Parts() const
    {
        std::vector<std::string> parts{"split.arc"};
        while (fs::exists(dir / ("split.arc" + std::to_string(parts.size())))) {
            parts.push_back("split.arc" + std::to_string(parts.size()));
        }
        return parts;
    }
    // Every file in the folder, by name.
    std::map<std::string, std::string> Files() const
    {
        std::map<std::string, std::string> files;
        for (const auto &entry : fs::directory_iterator(dir.path())) {
            files[entry.path().filename().string()] = ReadText(entry.path());
        }
        return files;
    }
    ToolResult Arcpack(std::vector<std::string> args, const std::vector<std::string> &env = {}) const
    {
        args.insert(args.begin(), ARCPACK_EXE);
        ToolIo io;
        io.env = env;
        return RunTool(args, io);
    }
    ToolResult Arccat(const std::string &path, const std::vector<std::string> &env = {}) const
    {
        ToolIo io;
        io.env = env;
        return RunTool({ARCCAT_EXE, dir / "split.arc", path}, io);
    }
    // Every stored file reads back as it was stored.
    void ExpectWhole() const
    {
        EXPECT_EQ(Arccat("keep.txt").out, kKeep);
        const ToolResult big = Arccat("Big.bin");
        EXPECT_EQ(big.status, 0) << big.err;
        EXPECT_TRUE(big.out == kBigStored) << "Big.bin does not read back as it was stored";
        const ToolResult late = Arccat("late.bin");
        EXPECT_EQ(late.status, 0) << late.err;
        EXPECT_TRUE(late.out == kLate) << "late.bin does not read back as it was stored";
    }

    testsupport::TempDir dir{"quorvel-arc-chains"};
    int32_t lastPageInUse = 0; // of 4096 bytes
};

// The link to the next part in a part's header zeroed, as a bad sector would leave it.
void ForgetNextPart(const std::string &part)
{
    std::fstream file(part, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(16);
    const std::string zeros(261, '\0');
    file.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
}

// Writes `next` as the next part's name in a part's header.
void NameNextPart(const std::string &part, const std::string &next)
{
    ForgetNextPart(part);
    std::fstream file(part, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(16);
    file.write(next.data(), static_cast<std::streamsize>(next.size()));
}

// A chain that ends before pages in use: writers refuse it, naming where it ends, and change nothing;
// readers read what it holds and say it is cut short; the damage mended, every file is there.
TEST(ArcpackPartChains, AChainThatEndsBeforePagesInUseIsRefusedToWritersAndNamedByReaders)
{
    struct Case {
        const char *name;
        int64_t partSize;
        std::function<std::string(const ChainFolder &)> damage; // the file it damages
        const char *endsAt;                                     // what the tools say of where the chain ends
    };
    const Case kCases[] = {
        {"first_part_names_no_next", 65536,
         [](const ChainFolder &f) {
             ForgetNextPart(f.dir / "split.arc");
             return std::string("split.arc");
         },
         "its part chain ends at split.arc, which names no next part"},
        {"middle_part_names_no_next", 65536,
         [](const ChainFolder &f) {
             ForgetNextPart(f.dir / "split.arc2");
             return std::string("split.arc2");
         },
         "its part chain ends at split.arc2, which names no next part"},
        {"last_part_cut_short", 65536,
         [](const ChainFolder &f) {
             // The last part loses the last page in use (its pages of 4096 bytes follow 280 header bytes).
             const auto parts = f.Parts();
             const int64_t partData = 65536 - 280;
             const int64_t lastStart = static_cast<int64_t>(parts.size() - 1) * partData;
             const int64_t cut = int64_t{f.lastPageInUse} * 4096 + 100;
             EXPECT_GT(cut, lastStart) << "the last page in use is not in the last part";
             fs::resize_file(f.dir / parts.back(), static_cast<uintmax_t>(280 + cut - lastStart));
             return parts.back();
         },
         "its part chain ends at split.arc"},
        {"one_file_cut_short", -1,
         [](const ChainFolder &f) {
             fs::resize_file(f.dir / "split.arc", 40 * 4096);
             return std::string("split.arc");
         },
         "split.arc ends after 163840 bytes"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        ChainFolder folder(c.partSize);
        if (c.partSize > 0) {
            ASSERT_GE(folder.Parts().size(), 5u) << "too few parts for a middle one";
        }
        const auto made = folder.Files();
        const std::string damaged = c.damage(folder);
        const auto before = folder.Files();
        const std::string archive = folder.dir / "split.arc";

        for (const auto &args : {std::vector<std::string>{"add", "-q", archive, folder.dir / "new.bin", "n.bin"},
                                 std::vector<std::string>{"add", "-q", archive, folder.dir / "new.bin", "keep.txt"},
                                 std::vector<std::string>{"delete", archive, "keep.txt"}}) {
            SCOPED_TRACE(args[0] + " " + args.back());
            const ToolResult r = folder.Arcpack(args);
            EXPECT_EQ(r.status, 2) << r.err;
            EXPECT_NE(r.err.find("cannot change " + archive + ": it is cut short: " + c.endsAt), std::string::npos)
                << r.err;
            EXPECT_NE(r.err.find("; it was left as it is"), std::string::npos) << r.err;
            EXPECT_TRUE(folder.Files() == before) << "a writer changed the files of a chain that is cut short";
        }

        const std::string said = archive + " is cut short: " + c.endsAt;
        const ToolResult listed = folder.Arcpack({"list", archive});
        EXPECT_EQ(listed.status, 1) << listed.err;
        EXPECT_NE(listed.err.find(said), std::string::npos) << listed.err;
        EXPECT_NE(listed.out.find("\\keep.txt"), std::string::npos) << listed.out;
        EXPECT_NE(listed.out.find("\\late.bin"), std::string::npos) << listed.out;
        const ToolResult kept = folder.Arccat("keep.txt");
        EXPECT_EQ(kept.status, 1) << kept.err;
        EXPECT_EQ(kept.out, kKeep);
        EXPECT_NE(kept.err.find(said), std::string::npos) << kept.err;
        const ToolResult extracted = folder.Arcpack({"extract", "-q", archive, "keep.txt", "-"});
        EXPECT_EQ(extracted.status, 1) << extracted.err;
        EXPECT_EQ(extracted.out, kKeep);
        EXPECT_NE(extracted.err.find(said), std::string::npos) << extracted.err;
        const ToolResult late = folder.Arccat("late.bin");
        EXPECT_EQ(late.status, 1) << late.err;
        EXPECT_NE(late.err.find(said), std::string::npos) << late.err;
        EXPECT_TRUE(folder.Files() == before) << "a reader changed the files";

        // The damage mended, nothing is missing.
        WriteText(folder.dir / damaged, made.at(damaged));
        EXPECT_TRUE(folder.Files() == made);
        const ToolResult again = folder.Arcpack({"list", archive});
        EXPECT_EQ(again.status, 0) << again.err;
        folder.ExpectWhole();
    }
}

// A chain that does not open is named by the part that breaks it, by readers and writers alike: one that
// is missing, that the disk refuses, that holds no part header, that is shorter than a part another
// follows, or that names a next part outside its folder.
TEST(ArcpackPartChains, AChainThatDoesNotOpenNamesThePartThatBreaksIt)
{
    struct Case {
        const char *name;
        std::function<void(const ChainFolder &)> damage;
        std::vector<std::string> env; // the disk's faults
        const char *said;
    };
    const std::vector<std::string> refused = {"LD_PRELOAD=" DISK_FAULT_SHIM, "ASAN_OPTIONS=verify_asan_link_order=0",
                                              "QV_FAULT=open:1", "QV_FAULT_ON=/split.arc3"};
    const Case kCases[] = {
        {"middle_part_missing",
         [](const ChainFolder &f) { fs::remove(f.dir / "split.arc2"); },
         {},
         ": its part split.arc2: No such file or directory"},
        {"part_refused_by_the_disk", [](const ChainFolder &) {}, refused, ": its part split.arc3: Input/output error"},
        {"middle_part_without_part_header",
         [](const ChainFolder &f) {
             std::fstream file(f.dir / "split.arc2", std::ios::in | std::ios::out | std::ios::binary);
             file.write("XXXXXXXX", 8);
         },
         {},
         " is damaged: its part split.arc2 holds no part header"},
        {"middle_part_shorter_than_a_part",
         [](const ChainFolder &f) { fs::resize_file(f.dir / "split.arc1", 30000); },
         {},
         " is damaged: its part split.arc1 is 30000 bytes long, where a part that another follows holds 65536"},
        {"next_part_outside_the_folder",
         [](const ChainFolder &f) { NameNextPart(f.dir / "split.arc1", "../split.arc2"); },
         {},
         " is damaged: its part split.arc1 names a next part outside its folder"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        ChainFolder folder;
        ASSERT_GE(folder.Parts().size(), 5u);
        c.damage(folder);
        const auto before = folder.Files();
        const std::string archive = folder.dir / "split.arc";
        for (const auto &r : {folder.Arcpack({"list", archive}, c.env), folder.Arccat("keep.txt", c.env),
                              folder.Arcpack({"add", "-q", archive, folder.dir / "new.bin", "n.bin"}, c.env),
                              folder.Arcpack({"delete", archive, "keep.txt"}, c.env)}) {
            EXPECT_NE(r.status, 0);
            EXPECT_NE(r.err.find(archive + c.said), std::string::npos) << r.err;
        }
        EXPECT_TRUE(folder.Files() == before) << "a damaged chain was changed";
    }
}

// create replaces a file that is an archive's own first file (or an empty one); a part from the middle
// of another archive's chain, or its last part, is not one, and stays as it is unless --force is given.
// Forced, create replaces that file alone: the other archive's further parts stay, and the other archive
// is said to be cut short where its chain now ends.
TEST(ArcpackPartChains, CreateReplacesNoPartOfAnotherArchivesChainUnlessForced)
{
    struct Case {
        const char *name;
        std::string target; // "@last": the chain's last part
        bool force;
        int status;
    };
    const Case kCases[] = {
        {"middle_part", "split.arc2", false, 2},
        {"second_part", "split.arc1", false, 2},
        {"last_part", "@last", false, 2},
        {"middle_part_forced", "split.arc2", true, 0},
        {"the_archive_itself", "split.arc", false, 0},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        ChainFolder folder;
        ASSERT_GE(folder.Parts().size(), 5u);
        fs::create_directories(folder.dir / "src");
        WriteText(folder.dir / "src/fresh.txt", "fresh\n");
        const std::string target = c.target == "@last" ? folder.Parts().back() : c.target;
        const auto before = folder.Files();
        std::vector<std::string> args{"create", "-q", folder.dir / target, folder.dir / "src"};
        if (c.force) {
            args.push_back("--force");
        }
        const ToolResult r = folder.Arcpack(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 2) {
            EXPECT_NE(r.err.find(folder.dir / target + " exists and is not an archive; give --force to replace it"),
                      std::string::npos)
                << r.err;
            EXPECT_TRUE(folder.Files() == before) << "a part of another archive was changed";
            folder.ExpectWhole();
            continue;
        }
        const ToolResult fresh = RunTool({ARCCAT_EXE, folder.dir / target, "fresh.txt"});
        EXPECT_EQ(fresh.status, 0) << fresh.err;
        EXPECT_EQ(fresh.out, "fresh\n");
        if (target == "split.arc") {
            continue;
        }
        // Every other file of the folder is as it was: the parts after the replaced one are split.arc's.
        auto after = folder.Files();
        for (const auto &[name, bytes] : before) {
            if (name != target) {
                EXPECT_TRUE(after.count(name) == 1 && after.at(name) == bytes) << name << " was changed or removed";
            }
        }
        const ToolResult listed = folder.Arcpack({"list", folder.dir / "split.arc"});
        EXPECT_EQ(listed.status, 1) << listed.err;
        EXPECT_NE(listed.err.find(" is cut short: its part chain ends at " + target + ", which ends after"),
                  std::string::npos)
            << listed.err;
    }
}

} // namespace
