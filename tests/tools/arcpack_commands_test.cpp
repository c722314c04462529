// What arcpack's commands do with what the user gives them, as their help says: delete takes a file or
// an empty folder, a new password typed at a terminal is asked for twice, a create packs every file as
// it is.
#include "archive/archive_file_system.h"
#include "archive/host/host_codepage.h"
#include "tests/tools/tool_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using toolstest::kPasswordEnv;
using toolstest::RunTool;
using toolstest::ToolIo;
using toolstest::ToolResult;
using toolstest::WriteText;

namespace {

// The lines of a listing, sorted: the order of entries within a folder is the archive's own.
std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    for (size_t from = 0; from < text.size();) {
        const size_t end = text.find('\n', from);
        lines.push_back(text.substr(from, end - from));
        from = end == std::string::npos ? text.size() : end + 1;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

class CommandsFolder
{
public:
    ToolResult Arcpack(std::vector<std::string> args) const
    {
        args.insert(args.begin(), ARCPACK_EXE);
        args.insert(args.end(), {"--password", "env:QV_PW"});
        ToolIo io;
        io.env = kPasswordEnv;
        return RunTool(args, io);
    }
    std::string List(const std::string &archive) const
    {
        const auto r = Arcpack({"list", archive});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
    testsupport::TempDir dir{"quorvel-arcpack-commands"};
};

// delete removes a stored file or an empty folder; a folder that holds something stays, and says why.
TEST(ArcpackDelete, RemovesAFileOrAnEmptyFolder)
{
    struct Case {
        const char *name;
        std::string path;
        int status;
        std::string message;     // on standard error
        std::string listedAfter; // the whole listing afterwards
    };
    const std::string all = "<DIR>\t\t\\full\n<DIR>\t\t\\empty\n<DIR>\t\t\\full\\inner\n3\t\t\\full\\a.txt\n";
    const Case kCases[] = {
        {"empty_folder", "empty", 0, "", "<DIR>\t\t\\full\n<DIR>\t\t\\full\\inner\n3\t\t\\full\\a.txt\n"},
        {"empty_folder_with_separators", "/empty/", 0, "",
         "<DIR>\t\t\\full\n<DIR>\t\t\\full\\inner\n3\t\t\\full\\a.txt\n"},
        {"empty_folder_inside_another", "full/inner", 0, "", "<DIR>\t\t\\full\n<DIR>\t\t\\empty\n3\t\t\\full\\a.txt\n"},
        {"folder_with_files", "full", 2, "it is not empty", all},
        {"a_file", "full\\a.txt", 0, "", "<DIR>\t\t\\full\n<DIR>\t\t\\empty\n<DIR>\t\t\\full\\inner\n"},
        {"nothing_there", "absent", 2, "there is no absent", all},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        CommandsFolder folder;
        fs::create_directories(folder.dir / "src/empty");
        fs::create_directories(folder.dir / "src/full/inner");
        WriteText(folder.dir / "src/full/a.txt", "a\n\n");
        ASSERT_EQ(folder.Arcpack({"create", folder.dir / "t.arc", folder.dir / "src"}).status, 0);
        ASSERT_EQ(Lines(folder.List(folder.dir / "t.arc")), Lines(all));
        const auto r = folder.Arcpack({"delete", folder.dir / "t.arc", c.path});
        EXPECT_EQ(r.status, c.status) << r.err;
        if (!c.message.empty()) {
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        }
        EXPECT_EQ(Lines(folder.List(folder.dir / "t.arc")), Lines(c.listedAfter));
    }
}

// create asks a password typed at a terminal twice, as openssl and gpg do: a typing error nobody sees
// would lock the new archive for good. Two that differ make nothing; a password for an archive that
// exists is asked once.
TEST(ArcpackCreate, ANewPasswordTypedAtATerminalIsAskedTwice)
{
    struct Case {
        const char *name;
        std::vector<std::string> typed;
        int status;
        bool made;
    };
    const Case kCases[] = {
        {"typed_the_same_twice", {"secret", "secret"}, 0, true},
        {"typed_differently", {"secret", "secreT"}, 2, false},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        CommandsFolder folder;
        fs::create_directories(folder.dir / "src");
        WriteText(folder.dir / "src/a.txt", "a\n");
        const auto r = toolstest::RunToolOnTerminal(
            {ARCPACK_EXE, "create", "-q", folder.dir / "n.arc", folder.dir / "src", "--password", "stdin"}, {},
            c.typed);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find("Archive password: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Repeat the archive password: "), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("secret"), std::string::npos) << "a password was echoed:\n" << r.err;
        EXPECT_EQ(fs::exists(folder.dir / "n.arc"), c.made);
        if (c.made) {
            const auto listed = toolstest::RunToolOnTerminal(
                {ARCPACK_EXE, "list", folder.dir / "n.arc", "--password", "stdin"}, {}, std::string("secret"));
            EXPECT_EQ(listed.status, 0) << listed.err;
            EXPECT_NE(listed.err.find("\\a.txt"), std::string::npos) << listed.err;
            EXPECT_EQ(listed.err.find("Repeat"), std::string::npos) << "an existing archive's password asked twice";
        }
    }
}

// A create reads the files it packs ahead of storing them, small ones whole, large ones as they are
// stored: every file reads back as it was whichever way it went, also when more is read than may wait
// at once (more than 16 MiB, more than 4,096 files).
TEST(ArcpackCreate, EveryFileReadsBackAsItWasWhateverItsSize)
{
    constexpr size_t kMiB = size_t{1} << 20;
    CommandsFolder folder;
    std::map<std::string, std::string> files; // path below the folder, bytes
    const std::pair<const char *, size_t> kSizes[] = {
        {"empty", 0},
        {"one_byte", 1},
        {"held_whole", kMiB},
        {"just_too_large_to_hold", kMiB + 1},
        {"large", 3 * kMiB + 17},
    };
    unsigned seed = 1;
    for (const auto &[name, size] : kSizes) {
        files[std::string("sizes/") + name] = toolstest::Pattern(size, seed++);
    }
    for (size_t i = 0; i < 20; ++i) {
        files["mebibytes/m" + std::to_string(i)] = toolstest::Pattern(kMiB - i, seed++);
    }
    for (size_t i = 0; i < 5000; ++i) {
        files["many/d" + std::to_string(i / 500) + "/f" + std::to_string(i)] = toolstest::Pattern(i % 700, seed++);
    }
    for (const auto &[path, bytes] : files) {
        fs::create_directories(fs::path(folder.dir / "src/" + path).parent_path());
        WriteText(folder.dir / ("src/" + path), bytes);
    }
    const auto made = folder.Arcpack({"create", "-q", folder.dir / "a.arc", folder.dir / "src"});
    ASSERT_EQ(made.status, 0) << made.err;

    TArchiveFileSystem arc(Utf8ToUtf16Lossless(folder.dir / "a.arc"), 0, false, u"pw", {}, {}, arcNone, 4096, 8, -1);
    size_t differ = 0;
    for (const auto &[path, bytes] : files) {
        std::string inside = "\\" + path;
        std::replace(inside.begin(), inside.end(), '/', '\\');
        const int32_t handle = arc.FileOpen(Utf8ToUtf16Lossless(inside), 0);
        ASSERT_GE(handle, 0) << path;
        std::string stored(bytes.size() + 1, '\0');
        size_t got = 0;
        for (int32_t n = 1; n > 0 && got < stored.size(); got += static_cast<size_t>(std::max(n, 0))) {
            n = arc.FileRead(handle, stored.data() + got,
                             static_cast<int32_t>(std::min<size_t>(stored.size() - got, kMiB)));
        }
        arc.FileClose(handle);
        stored.resize(got);
        if (stored != bytes && ++differ <= 5) {
            ADD_FAILURE() << path << " reads back " << stored.size() << " bytes, not the " << bytes.size() << " packed";
        }
    }
    EXPECT_EQ(differ, 0u);
}

// A new password (create's, a file's own in add) has at most 32 characters: 32 are taken, 33 are refused
// before anything is made, in words that say what is taken. Only the first half of a password's
// characters key what it guards, the format's rule that every stored archive relies on, and the help
// says both where a password is chosen.
TEST(ArcpackCreate, APasswordHasAtMost32CharactersTheFirstHalfOfWhichKeyIt)
{
    struct Case {
        const char *name;
        bool add; // the file's own password in an add, else the archive's in a create
        std::string password;
        std::string message; // on standard error; empty: taken
    };
    const Case kCases[] = {
        {"create_32", false, std::string(32, 'k'), ""},
        {"create_33", false, std::string(33, 'k'), "the archive password has 33 characters; a password has at most 32"},
        {"add_file_password_32", true, std::string(32, 'k'), ""},
        {"add_file_password_33", true, std::string(33, 'k'),
         "the file password has 33 characters; a password has at most 32"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        CommandsFolder folder;
        fs::create_directories(folder.dir / "src");
        WriteText(folder.dir / "src/a.txt", "a\n");
        ToolIo io;
        io.env = {"QV_PW=pw", "QV_NEW=" + c.password};
        const std::string arc = folder.dir / "n.arc";
        ToolResult r;
        if (c.add) {
            ASSERT_EQ(folder.Arcpack({"create", "-q", arc, folder.dir / "src"}).status, 0);
            r = RunTool({ARCPACK_EXE, "add", "-q", arc, folder.dir / "src/a.txt", "own.txt", "--password", "env:QV_PW",
                         "--file-password", "env:QV_NEW"},
                        io);
        } else {
            r = RunTool({ARCPACK_EXE, "create", "-q", arc, folder.dir / "src", "--password", "env:QV_NEW"}, io);
        }
        if (c.message.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            const auto read = c.add
                ? RunTool({ARCCAT_EXE, arc, "own.txt", "--password", "env:QV_PW", "--file-password", "env:QV_NEW"}, io)
                : RunTool({ARCCAT_EXE, arc, "a.txt", "--password", "env:QV_NEW"}, io);
            EXPECT_EQ(read.status, 0) << read.err;
            EXPECT_EQ(read.out, "a\n");
        } else {
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.err, "arcpack: " + c.message + "\n");
            EXPECT_EQ(fs::exists(arc), c.add);
            if (c.add) {
                EXPECT_EQ(folder.List(arc).find("own.txt"), std::string::npos);
            }
        }
    }

    // "abcdef" keys an archive as "abc" does: the archives that exist were made so.
    CommandsFolder folder;
    fs::create_directories(folder.dir / "src");
    WriteText(folder.dir / "src/a.txt", "a\n");
    ToolIo io;
    io.env = {"QV_MADE=abcdef", "QV_HALF=abcXYZ", "QV_OTHER=abXdef"};
    const std::string arc = folder.dir / "h.arc";
    ASSERT_EQ(RunTool({ARCPACK_EXE, "create", "-q", arc, folder.dir / "src", "--password", "env:QV_MADE"}, io).status,
              0);
    EXPECT_EQ(RunTool({ARCPACK_EXE, "list", arc, "--password", "env:QV_HALF"}, io).status, 0);
    const auto other = RunTool({ARCPACK_EXE, "list", arc, "--password", "env:QV_OTHER"}, io);
    EXPECT_EQ(other.err, "arcpack: wrong password for " + arc + "\n");
    const std::string help = RunTool({ARCPACK_EXE, "--help"}).out;
    EXPECT_NE(help.find("at most 32 characters"), std::string::npos) << help;
    EXPECT_NE(help.find("first half of its characters"), std::string::npos) << help;
}

} // namespace
