// The project's scripts keep the command-line conventions of its programs: --help and -h print the usage
// on standard output with status 0 and start nothing; an option a script does not know is refused with
// status 2 and the usage on standard error, before it installs, builds or runs anything.
//
// Each script runs from a copy of tools/ and bench/ (so a script that ignores the command line builds in
// a folder that is thrown away) with stand-ins first on PATH for every program that installs, builds or
// starts: a stand-in only notes its call and fails, so a script that goes wrong ends at once and leaves
// the machine as it was.
#include "tests/tools/tool_run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <set>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using toolstest::ReadText;
using toolstest::RunTool;
using toolstest::ToolIo;
using toolstest::WriteText;

namespace {

// What a script may reach for on its way to installing, building or running.
const char *const kStandIns[] = {"apt-get",  "apt",   "sudo", "dpkg",    "dpkg-query", "systemctl", "cmake",
                                 "ctest",    "ninja", "make", "unshare", "timeout",    "node",      "npm",
                                 "chromium", "nginx", "wrk",  "git",     "help2man"};

// The scripts users run, from the repository's root.
const char *const kScripts[] = {"tools/setup-debian",
                                "tools/bench-all",
                                "tools/check-readme",
                                "tools/run-main-job",
                                "tools/test-all",
                                "tools/test-tsan",
                                "tools/arc-format-crosscheck",
                                "tools/lay-out-demo",
                                "bench/chart",
                                "bench/main_job/main_job_bench",
                                "bench/webserver_rps/run"};

std::set<std::string> Entries(const fs::path &folder)
{
    std::set<std::string> names;
    for (const auto &entry : fs::recursive_directory_iterator(folder)) {
        names.insert(fs::relative(entry.path(), folder).string());
    }
    return names;
}

// A copy of the scripts' folders and a folder of stand-ins that note their calls in `calls`.
class ScriptTree
{
public:
    ScriptTree()
    {
        for (const char *folder : {"tools", "bench"}) {
            fs::copy(fs::path(QUORVEL_SOURCE_DIR) / folder, root / folder, fs::copy_options::recursive);
        }
        fs::remove_all(root / "bench/results"); // a benchmark run's own figures, if any
        fs::create_directories(root / "stand-ins");
        for (const char *name : kStandIns) {
            const std::string path = root / ("stand-ins/" + std::string(name));
            WriteText(path, "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> \"" + calls() + "\"\nexit 1\n");
            fs::permissions(path, fs::perms::owner_all);
        }
    }
    std::string calls() const { return root / "calls"; }
    testsupport::TempDir root{"quorvel-script-conventions"};
};

TEST(ScriptConventions, HelpAndUnknownOptionsStartNothing)
{
    struct Case {
        const char *name;
        std::string arg;
        int status;
        bool onStdout;      // the usage on standard output (else on standard error, after the complaint)
        std::string needle; // found on that stream
    };
    const Case kCases[] = {
        {"help", "--help", 0, true, "Usage: "},
        {"help_short", "-h", 0, true, "Usage: "},
        {"unknown_option", "--bogus", 2, false, "unknown option '--bogus'"},
    };
    for (const char *script : kScripts) {
        for (const auto &c : kCases) {
            SCOPED_TRACE(std::string(script) + " " + c.name);
            ScriptTree tree;
            const std::set<std::string> before = Entries(tree.root.path());
            ToolIo io;
            io.dir = tree.root.path();
            io.env = {"PATH=" + (tree.root / "stand-ins") + ":/usr/bin:/bin"};
            const auto r = RunTool({tree.root / script, c.arg}, io);
            EXPECT_EQ(r.status, c.status) << r.out << r.err;
            const std::string &text = c.onStdout ? r.out : r.err;
            EXPECT_NE(text.find(c.needle), std::string::npos) << "wanted \"" << c.needle << "\" in:\n" << text;
            EXPECT_NE(text.find(std::string("Usage: ") + script), std::string::npos) << text;
            EXPECT_EQ(c.onStdout ? r.err : r.out, "") << "the other stream";
            EXPECT_FALSE(fs::exists(tree.calls())) << "started:\n" << ReadText(tree.calls());
            EXPECT_EQ(Entries(tree.root.path()), before) << "the script wrote into its tree";
        }
    }
}

// tools/run-main-job while an instance runs on its folder (the README's running instance): it ends at
// once, as a second start of the program does, and neither builds nor removes anything; a lock that
// nobody holds any more (an instance that has ended) or no folder at all lets it go on.
TEST(ScriptConventions, TheMainJobLeavesTheFolderOfARunningInstance)
{
    struct Case {
        const char *name;
        bool folder; // build/dev/main-job/ with a lock file that names pid 4242
        bool held;   // and an instance holds that lock
    };
    const Case kCases[] = {
        {"instance_runs", true, true},
        {"instance_ended", true, false},
        {"no_folder", false, false},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        ScriptTree tree;
        const fs::path folder = tree.root / "build/dev/main-job";
        struct Lock {
            int fd = -1;
            ~Lock()
            {
                if (fd >= 0)
                    ::close(fd);
            }
        } lock;
        if (c.folder) {
            fs::create_directories(folder);
            WriteText(folder / "quorvel.lock", "4242\n");
            WriteText(folder / "cmd.txt", "the instance's own script\n");
            lock.fd = ::open((folder / "quorvel.lock").c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(lock.fd, 0);
            if (c.held) {
                ASSERT_EQ(::flock(lock.fd, LOCK_EX | LOCK_NB), 0);
            }
        }
        ToolIo io;
        io.dir = tree.root.path();
        io.env = {"PATH=" + (tree.root / "stand-ins") + ":/usr/bin:/bin"};
        const auto r = RunTool({tree.root / "tools/run-main-job"}, io);
        const std::string refusal =
            "run-main-job: another instance (pid 4242) runs on the program folder "
            "build/dev/main-job/; it is left as it is: end it first (kill 4242) (exit status 6)\n";
        if (c.held) {
            EXPECT_EQ(r.status, 6) << r.out << r.err;
            EXPECT_EQ(r.err, refusal);
            EXPECT_EQ(r.out, "");
            EXPECT_FALSE(fs::exists(tree.calls())) << "started:\n" << ReadText(tree.calls());
            EXPECT_EQ(ReadText(folder / "cmd.txt"), "the instance's own script\n");
        } else {
            // It went on to install and build (the stand-ins refuse, so it ends there).
            EXPECT_NE(r.status, 6) << r.out << r.err;
            EXPECT_EQ(r.err.find("another instance"), std::string::npos) << r.err;
            EXPECT_TRUE(fs::exists(tree.calls())) << r.out << r.err;
        }
    }
}

} // namespace

// The demo's folder is laid out as the program asks: what steers the run and holds its tokens is the
// user's alone, so the demo's first log opens with no warning about the demo's own files.
TEST(DemoLayout, TheFilesAreTheUsersAlone)
{
    testsupport::TempDir dir("quorvel-demo-layout");
    const std::string folder = dir / "main-job";
    // Started with a umask that keeps nothing private: the script makes its files private itself.
    const auto r = RunTool({"/bin/sh", "-c", "umask 000; exec \"$0\" \"$@\"",
                            std::string(QUORVEL_SOURCE_DIR) + "/tools/lay-out-demo", folder, "18123"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::set<std::string> made = Entries(folder);
    for (const char *name : {"config.ini", "token.txt", "cmd.txt", "include", "include/demo.js", "include/loadend.js"})
        EXPECT_TRUE(made.count(name)) << name << " was not laid out";
    for (const std::string &name : made) {
        SCOPED_TRACE(name);
        const fs::perms others = fs::perms::group_all | fs::perms::others_all;
        EXPECT_EQ(fs::status(fs::path(folder) / name).permissions() & others, fs::perms::none);
    }
    EXPECT_NE(ReadText(folder + "/cmd.txt").find("127.0.0.1:18123"), std::string::npos)
        << ReadText(folder + "/cmd.txt");
    EXPECT_EQ(ReadText(folder + "/config.ini"),
              ReadText(std::string(QUORVEL_SOURCE_DIR) + "/resources/demo/config.ini"));
}
