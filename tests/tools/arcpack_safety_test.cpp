// arcpack keeps what the user has: a create, an add or an append that fails (a wrong argument, a full
// disk, a signal) leaves the old archive or output as it was, and a folder is packed as files and folders
// only, never into itself.
#include "archive/archive_file_system.h"
#include "archive/host/host_codepage.h"
#include "tests/tools/tool_run.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;
using toolstest::Pattern;
using toolstest::ReadText;
using toolstest::RunInOwnMounts;
using toolstest::RunTool;
using toolstest::RunToolAndSignal;
using toolstest::ToolIo;
using toolstest::WriteText;

namespace {

const std::vector<std::string> kPasswordEnv = {"QV_PW=pw", "QV_EMPTY="};

// A test folder with old.arc (the archive the user has, password "pw"), src/ (what a new create packs,
// with one large file) and old/ (what old.arc was made from).
class Workspace
{
public:
    explicit Workspace(size_t bigBytes = 1 << 20)
    {
        fs::create_directories(dir / "old");
        WriteText(dir / "old/keep.txt", "the old archive's file\n");
        fs::create_directories(dir / "src/sub");
        WriteText(dir / "src/a.txt", "a\n");
        WriteText(dir / "src/sub/b.txt", "b\n");
        WriteText(dir / "src/sub/big.bin", Pattern(bigBytes, 7));
        const auto made = Arcpack({"create", dir / "old.arc", dir / "old", "--password", "env:QV_PW"});
        EXPECT_EQ(made.status, 0) << made.err;
        oldBytes = ReadText(dir / "old.arc");
    }
    toolstest::ToolResult Arcpack(std::vector<std::string> args, const std::string &stdinFile = "/dev/null") const
    {
        args.insert(args.begin(), ARCPACK_EXE);
        ToolIo io;
        io.env = kPasswordEnv;
        io.stdinFile = stdinFile;
        return RunTool(args, io);
    }
    // The names in the folder `sub` of the workspace, sorted.
    std::vector<std::string> Entries(const std::string &sub = "") const
    {
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(sub.empty() ? dir.path() : dir / sub)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string List(const std::string &archive) const
    {
        const auto r = Arcpack({"list", archive, "--password", "env:QV_PW"});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
    testsupport::TempDir dir{"quorvel-arcpack"};
    std::string oldBytes;
};

bool IsPartFile(const std::string &name) { return name.rfind(".", 0) == 0 && name.find(".tmp-") != std::string::npos; }

// A part file of `target` beside it that has grown past `bytes`.
bool PartGrown(const std::string &folder, const std::string &target, uintmax_t bytes)
{
    std::error_code error;
    for (const auto &entry : fs::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("." + target + ".", 0) == 0 && IsPartFile(name) && entry.file_size(error) > bytes) {
            return true;
        }
    }
    return false;
}

TEST(ArcpackCreate, AFailedCreateLeavesTheOldArchiveWhole)
{
    struct Case {
        const char *name;
        std::vector<std::string> args; // after "create <dir>/site.arc"; "@/" is the test folder
        std::string stdinText;
        std::string message;
    };
    const Case kCases[] = {
        {"missing_folder", {"@/absent", "--password", "env:QV_PW"}, "", "No such file or directory"},
        {"folder_is_a_file", {"@/src/a.txt", "--password", "env:QV_PW"}, "", "it is not a folder"},
        {"empty_variable", {"@/src", "--password", "env:QV_EMPTY"}, "", "is empty"},
        {"unset_variable", {"@/src", "--password", "env:QV_UNSET"}, "", "which is not set"},
        {"empty_password_file", {"@/src", "--password", "file:@/empty.txt"}, "", "is empty"},
        {"empty_line_on_stdin", {"@/src", "--password", "stdin"}, "\nsecond\n", "is empty"},
        {"nothing_on_stdin", {"@/src", "--password", "stdin"}, "", "has no line left"},
        {"bad_extent", {"@/src", "--extent", "7"}, "", "--extent must divide"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        Workspace ws;
        WriteText(ws.dir / "empty.txt", "");
        fs::copy_file(ws.dir / "old.arc", ws.dir / "site.arc");
        WriteText(ws.dir / "stdin", c.stdinText);
        std::vector<std::string> args = {"create", ws.dir / "site.arc"};
        for (std::string a : c.args) {
            if (a.find("@/") != std::string::npos) {
                a.replace(a.find("@/"), 2, ws.dir.path() + "/");
            }
            args.push_back(a);
        }
        const auto before = ws.Entries();
        const auto r = ws.Arcpack(args, ws.dir / "stdin");
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_TRUE(ReadText(ws.dir / "site.arc") == ws.oldBytes) << "the old archive changed";
        EXPECT_EQ(ws.Entries(), before) << "something was left beside it";
    }
}

// A signal in the middle of packing: the old archive stays; SIGTERM, SIGINT and SIGHUP take the part file
// with them, SIGKILL leaves it under its hidden name until the next command on the archive.
TEST(ArcpackCreate, ASignalMidwayLeavesTheOldArchiveWhole)
{
    struct Case {
        const char *name;
        int signal;
        bool partLeft;
    };
    const Case kCases[] = {
        {"sigterm", SIGTERM, false}, {"sigint", SIGINT, false}, {"sighup", SIGHUP, false}, {"sigkill", SIGKILL, true}};
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        Workspace ws(128u << 20);
        fs::copy_file(ws.dir / "old.arc", ws.dir / "site.arc");
        ToolIo io;
        io.env = kPasswordEnv;
        const int status = RunToolAndSignal(
            {ARCPACK_EXE, "create", ws.dir / "site.arc", ws.dir / "src", "--password", "env:QV_PW"}, io,
            [&] { return PartGrown(ws.dir.path(), "site.arc", 1u << 20); }, c.signal);
        EXPECT_EQ(status, 128 + c.signal);
        EXPECT_TRUE(ReadText(ws.dir / "site.arc") == ws.oldBytes) << "the old archive changed";
        const auto left = ws.Entries();
        const auto parts = std::count_if(left.begin(), left.end(), IsPartFile);
        EXPECT_EQ(parts, c.partLeft ? 1 : 0);
        EXPECT_EQ(ws.List(ws.dir / "site.arc").find("keep.txt") != std::string::npos, true);
        WriteText(ws.dir / "x.txt", "x\n");
        EXPECT_EQ(ws.Arcpack({"add", ws.dir / "site.arc", ws.dir / "x.txt", "x.txt", "--password", "env:QV_PW"}).status,
                  0);
        const auto after = ws.Entries();
        EXPECT_EQ(std::count_if(after.begin(), after.end(), IsPartFile), 0) << "the next command left the part file";
    }
}

// A disk that fills at many points of the create: the old archive stays byte for byte, nothing else is
// left on the disk, and the status says it failed.
TEST(ArcpackCreate, AFullDiskLeavesTheOldArchiveWhole)
{
    Workspace ws(6u << 20);
    for (const char *size : {"48k", "200k", "1m", "3m", "5m", "6m"}) {
        SCOPED_TRACE(size);
        const std::string script = "t=" + ws.dir / "mnt" + "; mkdir -p $t; mount -t tmpfs -o size=" + size +
            " tmpfs $t; cp " + ws.dir / "old.arc" + " $t/site.arc; set +e; " + ARCPACK_EXE + " create $t/site.arc " +
            ws.dir / "src" + " --password env:QV_PW 2>" + ws.dir / "err" + "; echo $? >" + ws.dir / "status" +
            "; cmp -s $t/site.arc " + ws.dir / "old.arc" + "; echo $? >" + ws.dir / "differs" + "; ls -A $t >" +
            ws.dir / "left";
        ASSERT_EQ(RunInOwnMounts(script, kPasswordEnv), 0);
        EXPECT_EQ(ReadText(ws.dir / "status"), "2\n") << ReadText(ws.dir / "err");
        EXPECT_NE(ReadText(ws.dir / "err").find("No space left on device"), std::string::npos)
            << ReadText(ws.dir / "err");
        EXPECT_EQ(ReadText(ws.dir / "differs"), "0\n") << "the old archive changed";
        EXPECT_EQ(ReadText(ws.dir / "left"), "site.arc\n");
    }
}

// Only files and folders are packed: links, pipes and names an archive cannot hold are skipped, each
// named on standard error, and the status is 1 (done, something skipped), as tar's "some files differ".
TEST(ArcpackCreate, SkipsWhatIsNeitherFileNorFolderAndSaysSo)
{
    Workspace ws;
    fs::create_symlink("../../../../etc/hostname", ws.dir / "src/sub/climbs");
    fs::create_symlink("a.txt", ws.dir / "src/inside");
    fs::create_directory_symlink("sub", ws.dir / "src/folder-link");
    ASSERT_EQ(::mkfifo((ws.dir / "src/pipe").c_str(), 0600), 0);
    WriteText(ws.dir / "src/back\\slash", "x");
    const auto r = ws.Arcpack({"create", ws.dir / "new.arc", ws.dir / "src", "--password", "env:QV_PW"});
    EXPECT_EQ(r.status, 1) << r.err;
    for (const char *skipped : {"src/sub/climbs: a symbolic link", "src/inside: a symbolic link",
                                "src/folder-link: a symbolic link", "src/pipe: a named pipe", "src/back\\slash:"}) {
        EXPECT_NE(r.err.find(skipped), std::string::npos) << skipped << " in:\n" << r.err;
    }
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(ws.List(ws.dir / "new.arc"),
              "<DIR>\t\t\\sub\n2\t\t\\a.txt\n1048576\t\t\\sub\\big.bin\n2\t\t\\sub\\b.txt\n");
}

TEST(ArcpackCreate, NeverPacksTheArchiveIntoItself)
{
    struct Case {
        const char *name;
        bool exists; // the archive is already in the folder
    };
    const Case kCases[] = {{"replacing_one_inside_the_folder", true}, {"new_one_inside_the_folder", false}};
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        Workspace ws;
        if (c.exists) {
            fs::copy_file(ws.dir / "old.arc", ws.dir / "src/site.arc");
        }
        const auto r = ws.Arcpack({"create", ws.dir / "src/site.arc", ws.dir / "src", "--password", "env:QV_PW"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("site.arc: it is the archive being written") != std::string::npos, c.exists) << r.err;
        const std::string listed = ws.List(ws.dir / "src/site.arc");
        EXPECT_EQ(listed.find("site.arc"), std::string::npos) << listed;
        EXPECT_EQ(listed.find(".tmp-"), std::string::npos) << listed;
        EXPECT_NE(listed.find("\\sub\\b.txt"), std::string::npos) << listed;
    }
}

// create replaces what the user has under the archive's name only when it is an archive (or an empty
// file, a name taken for it), or when --force says so; anything else stays as it was (status 2).
TEST(ArcpackCreate, ReplacesOnlyAnArchiveUnlessForced)
{
    struct Case {
        const char *name;
        std::string content; // "@old": the old archive
        bool force;
        int status;
    };
    const Case kCases[] = {
        {"a_text_file", "notes the user keeps\n", false, 2},
        {"a_text_file_with_force", "notes the user keeps\n", true, 0},
        {"an_archive", "@old", false, 0},
        {"an_empty_file", "", false, 0},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        Workspace ws(1000);
        const std::string target = ws.dir / "notes.txt";
        WriteText(target, c.content == "@old" ? ws.oldBytes : c.content);
        std::vector<std::string> args{"create", target, ws.dir / "src", "--password", "env:QV_PW"};
        if (c.force) {
            args.push_back("--force");
        }
        const auto r = ws.Arcpack(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 2) {
            EXPECT_NE(r.err.find(target + " exists and is not an archive; give --force to replace it"),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(ReadText(target), c.content);
        } else {
            EXPECT_NE(ws.List(target).find("\\sub\\b.txt"), std::string::npos);
        }
    }
}

// A folder of the tree swapped for a symbolic link after the walk saw it (or between the walk's look at
// its name and its reading) is not followed: the create fails (status 2) with the old archive as it was,
// and no file of the link's target is packed. A folder given as a link is the user's choice and is packed.
TEST(ArcpackCreate, AFolderSwappedForALinkIsNotFollowed)
{
    struct Case {
        const char *name;
        int swapAt; // the opening of src/sub before which it becomes a link; 0: none
        bool rootIsALink;
        int status;
    };
    const Case kCases[] = {
        {"swapped_before_its_files_are_read", 2, false, 2},
        {"swapped_before_the_walk_reads_it", 1, false, 2},
        {"the_folder_given_is_a_link", 0, true, 0},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        Workspace ws(1000);
        fs::create_directories(ws.dir / "private");
        WriteText(ws.dir / "private/secret.txt", "not for the archive\n");
        WriteText(ws.dir / "private/b.txt", "not b\n");
        WriteText(ws.dir / "private/big.bin", Pattern(1000, 9));
        fs::copy_file(ws.dir / "old.arc", ws.dir / "site.arc");
        std::string folder = ws.dir / "src";
        if (c.rootIsALink) {
            fs::create_directory_symlink(ws.dir / "src", ws.dir / "given");
            folder = ws.dir / "given";
        }
        ToolIo io;
        io.env = kPasswordEnv;
        if (c.swapAt > 0) {
            io.env.insert(io.env.end(),
                          {"LD_PRELOAD=" DISK_FAULT_SHIM, "ASAN_OPTIONS=verify_asan_link_order=0",
                           "QV_SWAP_FOLDER=" + ws.dir / "src/sub", "QV_SWAP_TO=" + ws.dir / "private",
                           "QV_SWAP_AT=" + std::to_string(c.swapAt)});
        }
        const auto r =
            RunTool({ARCPACK_EXE, "create", "-q", ws.dir / "site.arc", folder, "--password", "env:QV_PW"}, io);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 2) {
            EXPECT_TRUE(fs::is_symlink(ws.dir / "src/sub")) << "the swap did not happen";
            EXPECT_NE(r.err.find("the folder " + ws.dir / "src/sub" + " changed while it was packed"),
                      std::string::npos)
                << r.err;
            EXPECT_TRUE(ReadText(ws.dir / "site.arc") == ws.oldBytes) << "the old archive changed";
        } else {
            EXPECT_NE(ws.List(ws.dir / "site.arc").find("\\sub\\b.txt"), std::string::npos);
        }
        EXPECT_EQ(ws.List(ws.dir / "site.arc").find("secret"), std::string::npos);
    }
}

// A file that changes while create reads it (grown or cut in place) is stored as it was read and named
// with "file changed as we read it", and the create ends with status 1, as GNU tar does; the other files
// are stored whole. A small file is read on the reading thread, a large one by the writer: both are seen.
TEST(ArcpackCreate, AFileChangedAsItIsReadIsNamed)
{
    struct Case {
        const char *name;
        const char *file; // below src
        const char *change;
    };
    const Case kCases[] = {
        {"small_file_grown", "sub/b.txt", "grow"},
        {"small_file_cut", "sub/b.txt", "truncate"},
        {"large_file_grown", "sub/big.bin", "grow"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        Workspace ws((1 << 20) + 4096); // past what the reading thread holds
        ToolIo io;
        io.env = kPasswordEnv;
        io.env.insert(io.env.end(),
                      {"LD_PRELOAD=" DISK_FAULT_SHIM, "ASAN_OPTIONS=verify_asan_link_order=0",
                       std::string("QV_CHANGE_FILE=/src/") + c.file, std::string("QV_CHANGE=") + c.change});
        const auto r =
            RunTool({ARCPACK_EXE, "create", "-q", ws.dir / "new.arc", ws.dir / "src", "--password", "env:QV_PW"}, io);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("arcpack: " + ws.dir / "src" + "/" + c.file + ": file changed as we read it"),
                  std::string::npos)
            << r.err;
        const auto a = ws.Arcpack({"extract", ws.dir / "new.arc", "a.txt", "-", "--password", "env:QV_PW"});
        EXPECT_EQ(a.out, "a\n") << a.err;
    }
}

// A failed append leaves no output under its name: a full disk at many points, a signal midway.
TEST(ArcpackAppend, AFailedAppendLeavesNoOutput)
{
    Workspace ws;
    WriteText(ws.dir / "program", Pattern(3u << 20, 5));
    ASSERT_EQ(::chmod((ws.dir / "program").c_str(), 0755), 0);
    for (const char *size : {"16k", "600k", "2m", "3m"}) {
        SCOPED_TRACE(size);
        const std::string script = "t=" + ws.dir / "mnt" + "; mkdir -p $t; mount -t tmpfs -o size=" + size +
            " tmpfs $t; set +e; " + ARCPACK_EXE + " append " + ws.dir / "old.arc" + " " + ws.dir / "program" +
            " $t/out 2>" + ws.dir / "err" + "; echo $? >" + ws.dir / "status" + "; ls -A $t >" + ws.dir / "left";
        ASSERT_EQ(RunInOwnMounts(script, kPasswordEnv), 0);
        EXPECT_EQ(ReadText(ws.dir / "status"), "2\n") << ReadText(ws.dir / "err");
        EXPECT_EQ(ReadText(ws.dir / "left"), "") << "a partial output was left";
    }
    // The output is written as an unnamed file where the file system has them, which even a SIGKILL
    // cannot leave behind; elsewhere a SIGKILL leaves its hidden part file for the next command.
    WriteText(ws.dir / "big-program", Pattern(128u << 20, 6));
    for (const int sig : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(sig);
        fs::create_directories(ws.dir / "out");
        ToolIo io;
        toolstest::RunningTool append(
            {ARCPACK_EXE, "append", ws.dir / "old.arc", ws.dir / "big-program", ws.dir / "out/program"}, io);
        ASSERT_TRUE(
            testsupport::WaitUntil([&] { return append.Ended() || toolstest::BytesWritten(append.Pid()) > (1 << 20); },
                                   testsupport::kPatience, std::chrono::milliseconds(1)));
        ASSERT_FALSE(append.Ended()) << "the append ended before it could be signalled";
        append.Signal(sig);
        EXPECT_EQ(append.Wait().status, 128 + sig);
        EXPECT_FALSE(fs::exists(ws.dir / "out/program"));
        const auto left = ws.Entries("out");
        EXPECT_EQ(left.size(), sig == SIGKILL && !toolstest::FolderTakesUnnamedFiles(ws.dir / "out") ? 1u : 0u);
        fs::remove_all(ws.dir / "out");
    }
    // The output that exists is kept unless --force is given, and then replaced whole.
    WriteText(ws.dir / "taken", "mine\n");
    EXPECT_EQ(ws.Arcpack({"append", ws.dir / "old.arc", ws.dir / "program", ws.dir / "taken"}).status, 2);
    EXPECT_EQ(ReadText(ws.dir / "taken"), "mine\n");
    EXPECT_EQ(ws.Arcpack({"append", "--force", ws.dir / "old.arc", ws.dir / "program", ws.dir / "taken"}).status, 0);
    EXPECT_EQ(ws.List(ws.dir / "taken").find("keep.txt") != std::string::npos, true);
}

// An add that fails leaves the archive's tree as it was: no folder made on the way stays behind.
TEST(ArcpackAdd, AFailedAddLeavesTheTreeAsItWas)
{
    Workspace ws;
    WriteText(ws.dir / "x.txt", "x\n");
    const std::string before = ws.List(ws.dir / "old.arc");
    struct Case {
        const char *name;
        std::string target;
        std::string message;
    };
    const Case kCases[] = {
        {"folder_path", "a/", "names no file"},          {"backslash_folder_path", "a\\", "names no file"},
        {"deeper_folder_path", "a/b/", "names no file"}, {"parent_component", "a/../x.txt", "are refused"},
        {"empty_component", "a//x.txt", "are refused"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        const auto r = ws.Arcpack({"add", ws.dir / "old.arc", ws.dir / "x.txt", c.target, "--password", "env:QV_PW"});
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(ws.List(ws.dir / "old.arc"), before);
    }
    // A disk that fills while the file is stored: the folders made for it go again.
    WriteText(ws.dir / "big.bin", Pattern(4u << 20, 3));
    const std::string script = "t=" + ws.dir / "mnt" + "; mkdir -p $t; mount -t tmpfs -o size=1m tmpfs $t; cp " +
        ws.dir / "old.arc" + " $t/a.arc; set +e; " + ARCPACK_EXE + " add $t/a.arc " + ws.dir / "big.bin" +
        " n1/n2/big.bin --password env:QV_PW 2>" + ws.dir / "err" + "; echo $? >" + ws.dir / "status" + "; " +
        ARCPACK_EXE + " list $t/a.arc --password env:QV_PW >" + ws.dir / "listed" + " 2>&1";
    ASSERT_EQ(RunInOwnMounts(script, kPasswordEnv), 0);
    EXPECT_EQ(ReadText(ws.dir / "status"), "2\n") << ReadText(ws.dir / "err");
    EXPECT_NE(ReadText(ws.dir / "err").find("No space left on device"), std::string::npos) << ReadText(ws.dir / "err");
    EXPECT_EQ(ReadText(ws.dir / "listed"), before);
}

// Names that earlier writers cut in the middle of a character are listed with \xHH for each stray byte,
// and so are control characters (a line feed would break the listing's lines, a tab its columns); that
// listed form (or the bytes themselves) opens, extracts and deletes the file again.
TEST(ArcpackNames, StrayBytesAndControlCharactersListInAFormThatOpensThem)
{
    Workspace ws;
    {
        // U+DC00 + byte is how the engine keeps a byte that is not part of a character.
        TArchiveFileSystem arc(Utf8ToUtf16Lossless(ws.dir / "odd.arc"), kArcModeCreate, false, u"pw", {}, {}, arcNone,
                               4096, 8, -1);
        ASSERT_TRUE(arc.ForceDirectories(u"\\d\xDCFF"));
        for (const std::u16string name :
             {u"\\caf\xDCE3\xDC81", u"\\d\xDCFF\\x.txt", u"\\line\nfeed", u"\\tab\tbed", u"\\bell\x07\x7F"}) {
            const int32_t h = arc.FileOpen(name, kArcModeCreate);
            ASSERT_GE(h, 0);
            arc.FileWrite(h, "content", 7);
            arc.FileClose(h);
        }
    }
    const std::string listed = ws.List(ws.dir / "odd.arc");
    EXPECT_EQ(listed,
              "7\t\t\\caf\\xE3\\x81\n7\t\t\\tab\\x09bed\n7\t\t\\bell\\x07\\x7F\n7\t\t\\line\\x0Afeed\n<DIR>\t\t"
              "\\d\\xFF\n7\t\t\\d\\xFF\\x.txt\n");
    struct Case {
        const char *name;
        std::string path; // as typed
    };
    const Case kCases[] = {
        {"listed_form", "caf\\xE3\\x81"},
        {"listed_form_with_leading_separator", "\\caf\\xE3\\x81"},
        {"lower_case_hex", "caf\\xe3\\x81"},
        {"raw_bytes", "caf\xE3\x81"},
        {"inside_a_folder_listed", "d\\xFF\\x.txt"},
        {"inside_a_folder_slashes", "d\\xFF/x.txt"},
        {"line_feed_listed", "line\\x0Afeed"},
        {"line_feed_itself", "line\nfeed"},
        {"tab_lower_case_hex", "tab\\x09bed"},
        {"bell_and_delete_listed", "bell\\x07\\x7f"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        ToolIo io;
        io.env = kPasswordEnv;
        const auto cat = RunTool({ARCCAT_EXE, ws.dir / "odd.arc", c.path, "--password", "env:QV_PW"}, io);
        EXPECT_EQ(cat.status, 0) << cat.err;
        EXPECT_EQ(cat.out, "content");
        fs::remove(ws.dir / "x.out");
        const auto ex =
            ws.Arcpack({"extract", ws.dir / "odd.arc", c.path, ws.dir / "x.out", "--password", "env:QV_PW"});
        EXPECT_EQ(ex.status, 0) << ex.err;
        EXPECT_EQ(ReadText(ws.dir / "x.out"), "content");
    }
    for (const char *listedForm : {"caf\\xE3\\x81", "line\\x0Afeed", "tab\\x09bed", "bell\\x07\\x7F"}) {
        EXPECT_EQ(ws.Arcpack({"delete", ws.dir / "odd.arc", listedForm, "--password", "env:QV_PW"}).status, 0);
    }
    EXPECT_EQ(ws.List(ws.dir / "odd.arc"), "<DIR>\t\t\\d\\xFF\n7\t\t\\d\\xFF\\x.txt\n");
}

// A stored file of a pending name is the archive's own (a change in progress), which the next writer's
// opening removes: add refuses such a path and create skips such a file, each saying why. Whatever a
// command reports as stored (add: status 0; create: each file it names as skipped aside) is still there
// after the next add.
TEST(ArcpackNames, PendingFormNamesAreRefusedAndWhatIsReportedStoredStays)
{
    Workspace ws;
    WriteText(ws.dir / "x.txt", "x\n");
    WriteText(ws.dir / "other.txt", "other\n");
    const auto extracted = [&ws](const std::string &archive, const std::string &path) {
        const auto r = ws.Arcpack({"extract", archive, path, "-", "--password", "env:QV_PW"});
        return r.status == 0 ? r.out : "(status " + std::to_string(r.status) + ": " + r.err + ")";
    };
    const std::string kWhy = ": names of the form NAME~XXXXXXXX.pending (8 hex digits) are the archive's own";
    // The last one is cut to the form by the archive's name field (259 bytes).
    for (const std::string &target :
         std::vector<std::string>{"notes~0badcafe.pending", "sub/notes~0badcafe.pending", "~00000000.pending",
                                  std::string(242, 'n') + "~0badcafe.pending, cut off"}) {
        SCOPED_TRACE(target);
        const std::string before = ws.List(ws.dir / "old.arc");
        const auto r = ws.Arcpack({"add", ws.dir / "old.arc", ws.dir / "x.txt", target, "--password", "env:QV_PW"});
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("cannot store a file as " + target + kWhy), std::string::npos) << r.err;
        EXPECT_EQ(ws.List(ws.dir / "old.arc"), before);
        const auto next =
            ws.Arcpack({"add", ws.dir / "old.arc", ws.dir / "other.txt", "other.txt", "--password", "env:QV_PW"});
        EXPECT_EQ(next.status, 0) << next.err;
        if (r.status == 0) {
            EXPECT_EQ(extracted(ws.dir / "old.arc", target), "x\n") << "reported stored, gone after the next add";
        }
    }

    const std::string src = ws.dir / "src";
    WriteText(src + "/notes~0badcafe.pending", "a name of the form\n");
    WriteText(src + "/sub/b.txt~0123abcd.pending", "one more\n");
    WriteText(src + "/b~0BADCAFE.pending", "capitals: an ordinary name\n");
    fs::create_directories(src + "/f~0badcafe.pending");
    WriteText(src + "/f~0badcafe.pending/in.txt", "in a folder of the form\n");
    const auto made = ws.Arcpack({"create", ws.dir / "new.arc", src, "--password", "env:QV_PW"});
    EXPECT_EQ(made.status, 1) << made.err;
    for (const char *skipped : {"/notes~0badcafe.pending", "/sub/b.txt~0123abcd.pending"}) {
        EXPECT_NE(made.err.find("skipped " + src + skipped + kWhy), std::string::npos) << skipped << " in:\n"
                                                                                       << made.err;
    }
    const auto next =
        ws.Arcpack({"add", ws.dir / "new.arc", ws.dir / "other.txt", "other.txt", "--password", "env:QV_PW"});
    EXPECT_EQ(next.status, 0) << next.err;
    int stored = 0;
    for (const auto &entry : fs::recursive_directory_iterator(src)) {
        const std::string path = entry.path().string();
        if (!entry.is_regular_file() || made.err.find("skipped " + path + ":") != std::string::npos) {
            continue;
        }
        ++stored;
        EXPECT_EQ(extracted(ws.dir / "new.arc", path.substr(src.size() + 1)), ReadText(path)) << path;
    }
    EXPECT_EQ(stored, 5); // a.txt, sub/b.txt, sub/big.bin and the two ordinary names
}

// Names the archive takes as one (letter case aside) are never a silent replacement: create packs the
// first of them and skips each later one, naming it and the one it would have replaced (status 1); add
// stores over a name in another case and says which stored file it replaced.
TEST(ArcpackNames, NamesTheArchiveTakesAsOneAreNeverASilentReplacement)
{
    Workspace ws(1000);
    const std::string src = ws.dir / "cases";
    fs::create_directories(src + "/D");
    fs::create_directories(src + "/d");
    WriteText(src + "/A.TXT", "upper\n");
    WriteText(src + "/a.txt", "lower\n"); // the same size: a read-back by size alone cannot tell
    WriteText(src + "/D/x.txt", "in D\n");
    WriteText(src + "/d/y.txt", "in d\n");
    WriteText(src + "/plain.txt", "plain\n");
    const auto made = ws.Arcpack({"create", ws.dir / "cases.arc", src, "--password", "env:QV_PW"});
    EXPECT_EQ(made.status, 1) << made.err;
    for (const auto &[skipped, kept] :
         std::vector<std::pair<std::string, std::string>>{{"a.txt", "A.TXT"}, {"d", "D"}}) {
        EXPECT_NE(made.err.find("skipped " + src + "/" + skipped + ": the archive takes its name as the same as " +
                                src + "/" + kept + ", which is packed"),
                  std::string::npos)
            << skipped << " in:\n"
            << made.err;
    }
    const auto stored = [&ws](const std::string &path) {
        const auto r = ws.Arcpack({"extract", ws.dir / "cases.arc", path, "-", "--password", "env:QV_PW"});
        return r.status == 0 ? r.out : "(status " + std::to_string(r.status) + ")";
    };
    EXPECT_EQ(stored("A.TXT"), "upper\n");
    EXPECT_EQ(stored("D/x.txt"), "in D\n");
    EXPECT_EQ(stored("plain.txt"), "plain\n");
    EXPECT_EQ(ws.List(ws.dir / "cases.arc").find("y.txt"), std::string::npos);

    // add: over a name in another case, and over the same name (which needs no word).
    struct Case {
        const char *name;
        std::string typed;
        std::string note; // on standard error; empty: nothing there
    };
    const Case kCases[] = {
        {"another_case", "a.txt", "a.txt replaced the stored file \\A.TXT, whose name the archive takes as the same"},
        {"another_case_on_the_way", "d/X.TXT", "d/X.TXT replaced the stored file \\D\\x.txt"},
        {"the_same_name", "plain.txt", ""},
        {"a_new_name", "new.txt", ""},
    };
    WriteText(ws.dir / "added.txt", "added\n");
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        const auto r =
            ws.Arcpack({"add", ws.dir / "cases.arc", ws.dir / "added.txt", c.typed, "--password", "env:QV_PW"});
        EXPECT_EQ(r.status, 0) << r.err;
        if (c.note.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_NE(r.err.find("arcpack: " + c.note), std::string::npos) << r.err;
        }
        EXPECT_EQ(stored(c.typed), "added\n");
    }
}

// A path inside the archive is a name, never a pattern: "*" and "?" are characters of a name (create
// stores a folder "a*" beside "a!", add stores a file "a?" where a folder "a!" would match the pattern),
// and a folder whose name is longer than the archive keeps is found again by the name it was made with.
TEST(ArcpackNames, APathIsANameNeverAPattern)
{
    Workspace ws(1000);
    const std::string src = ws.dir / "marks";
    fs::create_directories(src + "/a!");
    fs::create_directories(src + "/a*");
    fs::create_directories(src + "/b!");
    fs::create_directories(src + "/b*");
    WriteText(src + "/b!/f.txt", "f\n");
    WriteText(src + "/b*/g.txt", "g\n");
    const auto made = ws.Arcpack({"create", ws.dir / "marks.arc", src, "--password", "env:QV_PW"});
    EXPECT_EQ(made.status, 0) << made.err;
    const std::string listed = ws.List(ws.dir / "marks.arc");
    for (const char *line : {"<DIR>\t\t\\a!\n", "<DIR>\t\t\\a*\n", "2\t\t\\b!\\f.txt\n", "2\t\t\\b*\\g.txt\n"}) {
        EXPECT_NE(listed.find(line), std::string::npos) << line << " in:\n" << listed;
    }
    WriteText(ws.dir / "one.txt", "one\n");
    const std::string longFolder(300, 'L');
    for (const std::string &typed :
         std::vector<std::string>{"a?", "b?/h.txt", longFolder + "/one", longFolder + "/two"}) {
        SCOPED_TRACE(typed.substr(0, 20));
        const auto r = ws.Arcpack({"add", ws.dir / "marks.arc", ws.dir / "one.txt", typed, "--password", "env:QV_PW"});
        EXPECT_EQ(r.status, 0) << r.err;
        const auto back = ws.Arcpack({"extract", ws.dir / "marks.arc", typed, "-", "--password", "env:QV_PW"});
        EXPECT_EQ(back.status, 0) << back.err;
        EXPECT_EQ(back.out, "one\n");
    }
    EXPECT_NE(ws.List(ws.dir / "marks.arc").find("\\b!\\f.txt"), std::string::npos) << "b! is as it was";
}

TEST(StoredNames, EveryByteStringComesBackThroughTheLosslessForm)
{
    struct Case {
        const char *name;
        std::string bytes;
    };
    const Case kCases[] = {
        {"ascii", "plain.txt"},
        {"utf8", "日本語.txt"},
        {"four_byte_character", "\xF0\x9F\x98\x80"},
        {"cut_three_byte_character", "caf\xE3\x81"},
        {"stray_continuation", "\x81x"},
        {"overlong", "\xC0\xAF"},
        {"encoded_surrogate", "\xED\xB2\x80"},
        {"character_whose_low_half_looks_kept", "\xF0\x90\x82\x80"}, // U+10080: D800 DC80
        {"every_high_byte", std::string("\x80\x9F\xA0\xBF\xC0\xC1\xF5\xFF")},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16Lossless(c.bytes)), c.bytes);
    }
    EXPECT_EQ(Utf8ToUtf16("caf\xE3\x81"), u"caf\uFFFD\uFFFD") << "text other than names keeps U+FFFD";
}

} // namespace

namespace {

// Work shows how far it has come on a terminal, and nowhere else: -q silences it, and standard error that
// is a file gets nothing. Work that ends at once shows it too, so what a user sees does not hang on the
// machine's speed.
TEST(ArcpackProgress, ShownOnATerminalOnly)
{
    Workspace ws;
    const auto shown = toolstest::RunToolOnTerminal(
        {ARCPACK_EXE, "create", ws.dir / "t.arc", ws.dir / "src", "--password", "env:QV_PW"}, kPasswordEnv);
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_NE(shown.err.find(" files, "), std::string::npos) << shown.err;
    EXPECT_NE(shown.err.find("/s"), std::string::npos) << shown.err;
    const auto quiet = toolstest::RunToolOnTerminal(
        {ARCPACK_EXE, "create", "-q", ws.dir / "q.arc", ws.dir / "src", "--password", "env:QV_PW"}, kPasswordEnv);
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "");
    const auto toFile = ws.Arcpack({"create", ws.dir / "f.arc", ws.dir / "src", "--password", "env:QV_PW"});
    EXPECT_EQ(toFile.status, 0);
    EXPECT_EQ(toFile.err, "");
}

// A password typed at a terminal is asked for and not shown.
TEST(ArcpackProgress, APasswordTypedAtATerminalIsNotEchoed)
{
    Workspace ws;
    const auto r = toolstest::RunToolOnTerminal({ARCPACK_EXE, "list", ws.dir / "old.arc", "--password", "stdin"},
                                                kPasswordEnv, "pw");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Archive password: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("keep.txt"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("pw"), std::string::npos) << "the password was echoed:\n" << r.err;
}

} // namespace
