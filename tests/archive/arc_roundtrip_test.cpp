/*
 * Runs the archive tools as child processes and compares what they give back with the bytes that
 * went in, then checks through the engine itself that stored fixture archives still read
 * correctly. The tool tests write a tree of patterned files, pack it, and read files back through
 * a scratch output file that later calls overwrite. Passwords reach the tools by environment
 * variable, file or standard input. The fixture test works on a copy of each archive and repeats
 * one content check after opening, after repair and after a password change.
 */
#include "archive/host/host_codepage.h"
#include "tests/archive/arc_engine_test_util.h"
#include "tests/support/scoped_env.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <random>

// Handed to posix_spawn so that the child inherits the variables set by ScopedEnv; the "env:"
// password sources depend on this.
extern char **environ;

namespace {

namespace fs = std::filesystem;

// Runs a tool with its standard output in a file and its standard input from another; the exit code.
int RunTool(const std::vector<std::string> &argv, const std::string &outFile, const std::string &inFile = "/dev/null")
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, inFile.c_str(), O_RDONLY, 0);
    // O_TRUNC matters because the tests reuse one output name: without it a short result would
    // keep the tail of a longer one before it.
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char *> args;
    for (const auto &a : argv) {
        args.push_back(const_cast<char *>(a.c_str()));
    }
    // The argument vector must end in a null pointer. The other entries point into argv's strings,
    // which outlive the spawn call.
    args.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn does not search PATH, so the first argument has to be a path to the program.
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return -1;
    }
    int status = 0;
    // The wait is bounded, so a tool that hangs becomes a test failure and not a stuck test run.
    if (!testsupport::ReapWithin(pid, &status)) {
        ADD_FAILURE() << argv[0] << " did not end";
        return -1;
    }
    // Death by a signal gives -1, as a failed spawn does. Real exit codes lie between 0 and 255,
    // so -1 cannot be mistaken for one.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The expected content, keyed by the path relative to the packed folder. The map holds files only,
// so the empty folder made below is checked through the listing.
struct Tree {
    std::map<std::string, std::vector<char>> files; // relative path -> content
};

Tree MakeTree(const std::string &root)
{
    Tree t;
    t.files["readme.txt"] = Pattern(100, 1);
    t.files["empty.dat"] = {};
    t.files["nested/deeper/big.bin"] = Pattern(6 * 1024 * 1024 + 123, 2); // several map pages at 1000 bytes
    // Exactly the data of one 4096-byte page after its 32-byte header. With 1000-byte pages, which
    // hold 968 bytes, the same file takes five pages, the last one partly filled.
    t.files["nested/page.bin"] = Pattern(4064, 3);
    t.files["日本語/ファイル名.txt"] = Pattern(777, 4);
    for (const auto &[path, bytes] : t.files) {
        fs::create_directories(fs::path(root + "/" + path).parent_path());
        WriteWholeFile(root + "/" + path, bytes);
    }
    fs::create_directories(root + "/empty folder");
    return t;
}

TEST(ArcTools, RoundTripsThroughArcpackAndArccat)
{
    TempFolder dir;
    const Tree tree = MakeTree(dir.Native("src"));
    const auto own = Pattern(12345, 9);
    WriteWholeFile(dir.Native("own.bin"), own);
    testsupport::ScopedEnv archivePw("QV_TEST_ARC_PW", "packer secret");
    testsupport::ScopedEnv filePw("QV_TEST_FILE_PW", "ファイル鍵");
    struct Case {
        const char *name;
        int pageSize;
        bool password;
    };
    const Case cases[] = {{"4096_plain", 4096, false},
                          {"4096_password", 4096, true},
                          {"1000_plain", 1000, false},
                          {"1000_password", 1000, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The folder is shared by all cases, so the archive is named after its case; "out",
        // "x.bin", "stub" and "program" are reused from one case to the next.
        const std::string arc = dir.Native(std::string(c.name) + ".arc");
        std::vector<std::string> pw;
        if (c.password) {
            pw = {"--password", "env:QV_TEST_ARC_PW"};
        }
        // Appends the archive password options to a command. For the plain cases pw is empty and
        // the command stays as given.
        auto cmd = [&](std::vector<std::string> args) {
            args.insert(args.end(), pw.begin(), pw.end());
            return args;
        };
        ASSERT_EQ(
            RunTool(cmd({ARCPACK_PATH, "create", arc, dir.Native("src"), "--page-size", std::to_string(c.pageSize)}),
                    dir.Native("out")),
            0);
        // own.bin lies outside src, so "create" has not packed it. It enters under a new path and
        // with a password of its own, on top of the archive's in the password cases.
        ASSERT_EQ(RunTool(cmd({ARCPACK_PATH, "add", arc, dir.Native("own.bin"), "locked/own.bin", "--file-password",
                               "env:QV_TEST_FILE_PW"}),
                          dir.Native("out")),
                  0);
        for (const auto &[path, bytes] : tree.files) {
            SCOPED_TRACE(path);
            ASSERT_EQ(RunTool(cmd({ARCCAT_PATH, arc, path}), dir.Native("out")), 0);
            EXPECT_TRUE(ReadWholeFile(dir.Native("out")) == bytes);
        }
        ASSERT_EQ(RunTool(cmd({ARCCAT_PATH, arc, "locked/own.bin", "--file-password", "env:QV_TEST_FILE_PW"}),
                          dir.Native("out")),
                  0);
        EXPECT_TRUE(ReadWholeFile(dir.Native("out")) == own);
        // Only the file password is left out here; the archive's is still given where there is
        // one. The read must fail all the same.
        EXPECT_NE(RunTool(cmd({ARCCAT_PATH, arc, "locked/own.bin"}), dir.Native("out")), 0) << "its own password";

        ASSERT_EQ(RunTool(cmd({ARCPACK_PATH, "list", arc}), dir.Native("list")), 0);
        const auto list = ReadWholeFile(dir.Native("list"));
        const std::string listed(list.begin(), list.end());
        // The tools accept paths with forward slashes but list them with backslashes, starting
        // with one for the root.
        EXPECT_NE(listed.find("\\日本語\\ファイル名.txt"), std::string::npos) << listed;
        EXPECT_NE(listed.find("<DIR>\t\t\\empty folder"), std::string::npos) << listed;
        EXPECT_NE(listed.find("12345\t*\t\\locked\\own.bin"), std::string::npos) << listed;

        // From the second case on, x.bin is still there from the case before, so the extraction
        // meets an existing target.
        ASSERT_EQ(RunTool(cmd({ARCPACK_PATH, "extract", "--force", arc, "nested/deeper/big.bin", dir.Native("x.bin")}),
                          dir.Native("out")),
                  0);
        EXPECT_TRUE(ReadWholeFile(dir.Native("x.bin")) == tree.files.at("nested/deeper/big.bin"));

        ASSERT_EQ(RunTool(cmd({ARCPACK_PATH, "delete", arc, "nested/deeper/big.bin"}), dir.Native("out")), 0);
        EXPECT_NE(RunTool(cmd({ARCCAT_PATH, arc, "nested/deeper/big.bin"}), dir.Native("out")), 0);
        // Deleting the large file must leave its neighbour in the same folder readable.
        ASSERT_EQ(RunTool(cmd({ARCCAT_PATH, arc, "nested/page.bin"}), dir.Native("out")), 0);
        EXPECT_TRUE(ReadWholeFile(dir.Native("out")) == tree.files.at("nested/page.bin"));

        // Behind an executable, the archive is found and read in memory; the program still runs.
        fs::copy_file("/bin/true", dir.Native("stub"), fs::copy_options::overwrite_existing);
        // Clears the output of the previous case, so that "append" starts without an existing
        // target.
        fs::remove(dir.Native("program"));
        // Called without cmd: appending needs no password, even when the archive has one. Reading
        // from the result does, so the next call passes it.
        ASSERT_EQ(RunTool({ARCPACK_PATH, "append", arc, dir.Native("stub"), dir.Native("program")}, dir.Native("out")),
                  0);
        ASSERT_EQ(RunTool(cmd({ARCCAT_PATH, dir.Native("program"), "日本語/ファイル名.txt"}), dir.Native("out")), 0);
        EXPECT_TRUE(ReadWholeFile(dir.Native("out")) == tree.files.at("日本語/ファイル名.txt"));
        EXPECT_EQ(RunTool({dir.Native("program")}, dir.Native("out")), 0);
    }
}

TEST(ArcTools, PasswordsNeverFromArgumentsAndFromStdin)
{
    TempFolder dir;
    const Tree tree = MakeTree(dir.Native("src"));
    // The same bytes serve as the "file:" source and as standard input, so both sources must treat
    // the trailing newline alike for readme.txt to open.
    WriteWholeFile(dir.Native("pw.txt"), {'s', '3', '\n'});
    ASSERT_EQ(RunTool({ARCPACK_PATH, "create", dir.Native("a.arc"), dir.Native("src"), "--password",
                       "file:" + dir.Native("pw.txt")},
                      dir.Native("out")),
              0);
    ASSERT_EQ(RunTool({ARCCAT_PATH, dir.Native("a.arc"), "readme.txt", "--password", "stdin"}, dir.Native("out"),
                      dir.Native("pw.txt")),
              0);
    EXPECT_TRUE(ReadWholeFile(dir.Native("out")) == tree.files.at("readme.txt"));
    // A bare password on the command line is no source.
    EXPECT_NE(RunTool({ARCCAT_PATH, dir.Native("a.arc"), "readme.txt", "--password", "s3"}, dir.Native("out")), 0);
}

// Archives written by the engine before repair kept each page's stored encryption (the files under
// fixtures/) open and read back, also after this engine has repaired them and changed their password.
TEST(ArcFormat, EarlierArchivesOpenAndSurviveRepair)
{
    struct Case {
        const char *name;
        const char *file;
        const char16_t *password;
    };
    const Case cases[] = {{"plain", "plain_main.arc", u""}, {"encrypted_1000", "encrypted_main.arc", u"fixture pw"}};
    const std::string text = "hello fixture\n";
    // 100 patterned bytes followed by 19,900 zeros, so that most of the file is a long run of
    // zeros.
    std::vector<char> sparse = Pattern(100, 9);
    sparse.resize(20000, 0);
    const std::map<std::u16string, std::vector<char>> files = {{u"\\readme.txt", {text.begin(), text.end()}},
                                                               {u"\\d1\\d2\\big.bin", Pattern(12000, 7)},
                                                               {u"\\d1\\own.bin", Pattern(5000, 8)},
                                                               {u"\\sparse.bin", sparse},
                                                               {u"\\empty.txt", {}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        // Repair and the password change write to the archive, so the test works on a copy and
        // leaves the fixture as it is.
        fs::copy_file(fs::path(ARC_FIXTURE_DIR) / c.file, dir.Native("a.arc"));
        // Installs the password callback on the archive it is given, since a reopened archive is a
        // new object without one. Every request is answered with "own", also after the archive
        // password has changed: the files' own passwords are separate from it.
        auto expectFiles = [&](TArchiveFileSystem &arc) {
            arc.OnPassword = [](TArchiveFileSystem *, const std::u16string &, std::u16string &pw, bool &skip) {
                pw = u"own";
                skip = false;
            };
            for (const auto &[name, bytes] : files) {
                SCOPED_TRACE(Utf16ToUtf8(name));
                EXPECT_TRUE(GetFile(arc, name) == bytes);
            }
        };
        auto arc = OpenArchive(dir, "a.arc", c.password);
        expectFiles(*arc);
        std::u16string log;
        ASSERT_TRUE(arc->Repair(log, true)) << Utf16ToUtf8(log);
        expectFiles(*arc);
        ASSERT_TRUE(arc->ChangeEncryption(u"later pw", {}, {}));
        // Closes the archive before it is opened again, so the last check reads what reached the
        // disk and not state held in memory.
        arc.reset();
        arc = OpenArchive(dir, "a.arc", u"later pw", 0);
        expectFiles(*arc);
    }
}

} // namespace
