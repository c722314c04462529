// Installing Quorvel as its users do: `cmake --install` of this very build into a temporary prefix,
// stripped as packaging does or not, under a full disk, and the main job run from the installed program.
#include "tests/support/chromium.h"
#include "tests/support/scoped_env.h"
#include "tests/support/subprocess.h"
#include "tests/tools/install_util.h"
#include "tests/tools/tool_run.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <regex>

namespace fs = std::filesystem;
using namespace installtest;
using testsupport::TempDir;
using toolstest::ReadText;
using toolstest::RunInOwnMounts;
using toolstest::RunTool;
using toolstest::WriteText;

namespace {

// The Debian packages whose notices the installed copyright must hold word for word: those of the
// libraries the program links, and RapidJSON's, whose code is compiled into it.
const char *const kNoticesOf[] = {"libqt6core6", "libqt6webenginecore6", "libssl3",      "libcurl4",
                                  "libmariadb3", "libsqlite3-0",         "libzip4",      "libx11-6",
                                  "libxtst6",    "libqt6webchannel6",    "rapidjson-dev"};

// Scratch files that an install left in the build folder.
std::vector<std::string> ScratchLeft()
{
    std::vector<std::string> left;
    for (const auto &entry : fs::directory_iterator(fs::path(QUORVEL_EXE).parent_path())) {
        if (entry.path().filename().string().find("quorvel.stripped~") == 0)
            left.push_back(entry.path().filename().string());
    }
    return left;
}

// Runs the steps of a script in a mount namespace of its own (where it may mount a small disk); false,
// with what the first install said, when a step before "set +e" failed.
testing::AssertionResult RunSteps(const std::vector<std::string> &steps, const TempDir &dir)
{
    std::string script;
    for (const std::string &step : steps)
        script += step + "\n";
    if (RunInOwnMounts(script) != 0)
        return testing::AssertionFailure() << ReadText(dir / "first");
    return testing::AssertionSuccess();
}

// What an install that had to fail said on standard error (its status kept in "status", its output in
// "out"); a failed expectation when it ended well.
std::string FailureSaid(const TempDir &dir)
{
    EXPECT_NE(ReadText(dir / "status"), "0\n") << ReadText(dir / "out");
    return ReadText(dir / "err");
}

struct InstallCase {
    const char *name;
    bool strip;
};

} // namespace

TEST(InstallRules, PutEveryPieceInPlaceAndThePagesBehindTheProgram)
{
    const InstallCase cases[] = {{"stripped", true}, {"unstripped", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir prefix("quorvel-install");
        const auto installed = Install(prefix.path(), c.strip);
        ASSERT_EQ(installed.status, 0) << installed.err << installed.out;

        EXPECT_EQ(Entries(prefix / "bin"), kInstalledPrograms) << "demo-site stays a development tool";
        for (const std::string &program : kInstalledPrograms) {
            SCOPED_TRACE(program);
            const std::string path = prefix / ("bin/" + program);
            EXPECT_EQ(ModeOf(path), 0755u);
            EXPECT_EQ(HasSymbols(path), !c.strip);
            // The compiler's name stays only in what is not stripped.
            EXPECT_EQ(HasSection(path, ".comment"), !c.strip);
            const auto version = RunTool({path, "--version"});
            EXPECT_EQ(version.status, 0) << version.err;
            EXPECT_NE(version.out.find(QUORVEL_VERSION), std::string::npos) << version.out;
        }
        // Stripped or not, the installed program carries its pages, under this build's password.
        EXPECT_EQ(BuiltInPage(prefix / "bin/quorvel", "index.html"), ReadText(kWwwDir + "/index.html"));
        EXPECT_EQ(BuiltInPage(prefix / "bin/quorvel", "LoadEnd.js"), ReadText(kWwwDir + "/LoadEnd.js"));

        // The desktop entry is valid and names the installed program and icon.
        const std::string entry = prefix / "share/applications/quorvel.desktop";
        const auto valid = RunTool({Which("desktop-file-validate"), entry});
        EXPECT_EQ(valid.status, 0) << valid.out << valid.err;
        EXPECT_EQ(valid.out + valid.err, "");
        const std::string desktop = ReadText(entry);
        EXPECT_NE(desktop.find("\nExec=quorvel\n"), std::string::npos) << desktop;
        EXPECT_NE(desktop.find("\nIcon=quorvel\n"), std::string::npos) << desktop;
        EXPECT_TRUE(fs::is_regular_file(prefix / "share/icons/hicolor/scalable/apps/quorvel.svg"));
        EXPECT_EQ(ModeOf(entry), 0644u);

        // A manual page of each program, written from its --help, and the package's changelog.
        EXPECT_EQ(Entries(prefix / "share/man/man1"),
                  (std::vector<std::string>{"arccat.1.gz", "arcpack.1.gz", "quorvel-protect.1.gz", "quorvel.1.gz"}));
        for (size_t i = 0; i < kInstalledPrograms.size(); ++i) {
            const std::string &program = kInstalledPrograms[i];
            SCOPED_TRACE(program);
            const std::string page = prefix / ("share/man/man1/" + program + ".1.gz");
            EXPECT_EQ(ModeOf(page), 0644u);
            // What whatis and apropos show of it.
            const auto whatis = RunTool({Which("lexgrog"), page});
            EXPECT_EQ(whatis.status, 0) << whatis.err;
            EXPECT_EQ(whatis.out, page + ": \"" + program + " - " + kManualPageNames[i] + "\"\n");
            EXPECT_NE(Gunzipped(page).find("\\-\\-version"), std::string::npos) << "the options of its --help";
        }
        EXPECT_EQ(Gunzipped(prefix / "share/doc/quorvel/changelog.gz"),
                  ReadText(kSourceDir + "/resources/package/changelog"));
        // The README's links and picture resolve beside the installed copy as they do in the checkout.
        for (const char *doc : {"README.md", "DEVIATIONS.md", "images/main-window.png"})
            EXPECT_EQ(ReadText(prefix / (std::string("share/doc/quorvel/") + doc)), ReadText(kSourceDir + "/" + doc))
                << doc;
        const std::string notices = ReadText(prefix / "share/doc/quorvel/copyright");
        for (const char *package : kNoticesOf) {
            SCOPED_TRACE(package);
            const std::string notice = ReadText(std::string("/usr/share/doc/") + package + "/copyright");
            ASSERT_FALSE(notice.empty());
            EXPECT_NE(notices.find(notice), std::string::npos) << "the notice is missing or changed";
        }

        // Installed again over itself: the program is replaced whole and nothing is left beside it.
        const auto again = Install(prefix.path(), c.strip);
        ASSERT_EQ(again.status, 0) << again.err << again.out;
        EXPECT_EQ(Entries(prefix / "bin"), kInstalledPrograms);
        EXPECT_EQ(BuiltInPage(prefix / "bin/quorvel", "index.html"), ReadText(kWwwDir + "/index.html"));
        EXPECT_EQ(ScratchLeft(), std::vector<std::string>{});
    }
}

// An install over an installed program on a disk too full for the new one fails, says why, and leaves
// the installed program as it was, whole, with nothing beside it; once there is room it installs.
TEST(InstallRules, FullDiskKeepsTheInstalledProgram)
{
    TempDir dir("quorvel-install");
    const std::string prefix = dir / "prefix";
    const std::string install = std::string(QUORVEL_CMAKE) + " --install " + kBuildDir + " --prefix " + prefix;
    // Room for the first install twice over (sanitizer builds make large programs), filled up below.
    uintmax_t programs = 0;
    for (const char *built : {QUORVEL_EXE, ARCPACK_EXE, ARCCAT_EXE, QUORVEL_PROTECT_EXE})
        programs += fs::file_size(built);
    const std::string room = std::to_string(2 * programs / (1u << 20) + 16) + "m";
    // The first install is not stripped: the second, stripped, must write a new program, and finds the
    // tools in place (strip, which writes beside them, fails quietly and leaves them).
    const std::vector<std::string> steps = {
        "mkdir -p " + prefix,
        "mount -t tmpfs -o size=" + room + " tmpfs " + prefix,
        install + " >" + dir / "first" + " 2>&1",
        "cp " + prefix + "/bin/quorvel " + dir / "quorvel.before",
        "set +e",
        "dd if=/dev/zero of=" + prefix + "/filler bs=64k 2>/dev/null",
        install + " --strip >" + dir / "out" + " 2>" + dir / "err",
        "echo $? >" + dir / "status",
        "cmp -s " + dir / "quorvel.before" + " " + prefix + "/bin/quorvel",
        "echo $? >" + dir / "differs",
        "ls -A " + prefix + "/bin >" + dir / "left",
        "rm " + prefix + "/filler",
        install + " --strip >" + dir / "last" + " 2>&1",
        "echo $? >" + dir / "last-status",
        "cp " + prefix + "/bin/quorvel " + dir / "quorvel.after",
    };
    ASSERT_TRUE(RunSteps(steps, dir));
    const std::string said = FailureSaid(dir);
    EXPECT_NE(said.find("cannot install quorvel with its pages: "), std::string::npos) << said;
    EXPECT_NE(said.find("No space left on device"), std::string::npos) << said;
    EXPECT_EQ(ReadText(dir / "differs"), "0\n") << "the installed program changed";
    EXPECT_EQ(ReadText(dir / "left"), "arccat\narcpack\nquorvel\nquorvel-protect\n") << "something was left beside";
    EXPECT_EQ(ReadText(dir / "last-status"), "0\n") << ReadText(dir / "last");
    EXPECT_FALSE(HasSymbols(dir / "quorvel.after"));
    EXPECT_EQ(BuiltInPage(dir / "quorvel.after", "index.html"), ReadText(kWwwDir + "/index.html"));
    EXPECT_EQ(ScratchLeft(), std::vector<std::string>{});
}

// An install onto a disk too full for it leaves each installed tool whole and runnable, the one that
// was there or the new one, never one cut short, and nothing beside them; once there is room it installs.
// The tools installed first are stripped, the install over them is not, so that each new tool needs more
// room than the old one gave back: no room at all, or room for the program (installed first) only.
TEST(InstallRules, FullDiskKeepsEachInstalledToolWhole)
{
    struct Case {
        const char *name;
        bool roomForTheProgram;
    };
    const Case cases[] = {{"no_room", false}, {"room_for_the_program_only", true}};
    uintmax_t programs = 0;
    for (const char *built : {QUORVEL_EXE, ARCPACK_EXE, ARCCAT_EXE, QUORVEL_PROTECT_EXE})
        programs += fs::file_size(built);
    const std::string room = std::to_string(2 * programs / (1u << 20) + 16) + "m";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("quorvel-install");
        const std::string prefix = dir / "prefix";
        const std::string bin = prefix + "/bin";
        const std::string install = std::string(QUORVEL_CMAKE) + " --install " + kBuildDir + " --prefix " + prefix;
        const uintmax_t leave = (64u << 10) + (c.roomForTheProgram ? fs::file_size(QUORVEL_EXE) : 0);
        // Each tool afterwards: "old", "new" (the build's), or "cut" (neither, or not executable).
        const std::string judge = "for tool in arcpack arccat quorvel-protect; do"
                                  " if ! test -x " +
            bin + "/$tool; then echo $tool cut;" + " elif cmp -s " + dir / "before" + "/$tool " + bin +
            "/$tool; then echo $tool old;" + " elif cmp -s " + fs::path(ARCPACK_EXE).parent_path().string() +
            "/$tool " + bin + "/$tool; then echo $tool new;" + " else echo $tool cut; fi; done >" + dir / "tools";
        const std::vector<std::string> steps = {
            "mkdir -p " + prefix,
            "mount -t tmpfs -o size=" + room + " tmpfs " + prefix,
            install + " --strip >" + dir / "first" + " 2>&1",
            "mkdir " + dir / "before",
            "cp -p " + bin + "/arcpack " + bin + "/arccat " + bin + "/quorvel-protect " + dir / "before",
            "set +e",
            "free=$(( $(stat -f -c '%a * %S' " + prefix + ") ))",
            "fallocate -l $(( free - " + std::to_string(leave) + " )) " + prefix + "/filler",
            // The old program stays open, as a running one would, so its room is not given back when the
            // new one takes its name: what the filler leaves is all the tools have, whatever the builds' sizes.
            "exec 3<" + bin + "/quorvel",
            install + " >" + dir / "out" + " 2>" + dir / "err",
            "echo $? >" + dir / "status",
            "exec 3<&-",
            judge,
            "ls -A " + bin + " >" + dir / "left",
            "rm " + prefix + "/filler",
            install + " >" + dir / "last" + " 2>&1",
            "echo $? >" + dir / "last-status",
            judge + "-last",
        };
        ASSERT_TRUE(RunSteps(steps, dir));
        const std::string said = FailureSaid(dir);
        EXPECT_NE(said.find("No space left on device"), std::string::npos) << said;
        const std::string tools = ReadText(dir / "tools");
        EXPECT_EQ(tools.find("cut"), std::string::npos) << tools;
        EXPECT_EQ(std::count(tools.begin(), tools.end(), '\n'), 3) << tools;
        EXPECT_EQ(ReadText(dir / "left"), "arccat\narcpack\nquorvel\nquorvel-protect\n") << "something was left beside";
        EXPECT_EQ(ReadText(dir / "last-status"), "0\n") << ReadText(dir / "last");
        EXPECT_EQ(ReadText(dir / "tools-last"), "arcpack new\narccat new\nquorvel-protect new\n");
    }
}

// The README's main job, run from a stripped install: the program opens the pages behind it and runs
// the demo's command script on Debian's Chromium to its end. Installed under a bin/ folder, it keeps its
// data in the user's data folder, not beside itself.
TEST(InstalledProgram, RunsTheMainJobAfterAStrippedInstall)
{
    TempDir prefix("quorvel-install");
    const auto installed = Install(prefix.path(), true);
    ASSERT_EQ(installed.status, 0) << installed.err << installed.out;
    ASSERT_FALSE(HasSymbols(prefix / "bin/quorvel"));

    const std::string bin = prefix / "bin";
    const std::string data = prefix / "data/quorvel";
    fs::create_directories(data);
    const testsupport::ScopedEnv dataHome("XDG_DATA_HOME", prefix / "data");
    const testsupport::ScopedEnv home("QUORVEL_HOME", std::nullopt);
    const int port = testsupport::FreeLoopbackPort();
    testsupport::Subprocess site;
    std::string error;
    ASSERT_TRUE(site.Start({DEMO_SITE_EXE, kSourceDir + "/resources/demo/site", std::to_string(port)},
                           prefix / "site-output.txt", &error))
        << error;
    const DemoBrowser browser(prefix / "browser");
    WriteDemoJob(data, port, browser);

    testsupport::Subprocess program;
    ASSERT_TRUE(program.Start({bin + "/quorvel"}, prefix / "program-output.txt", &error)) << error;
    int status = -1;
    EXPECT_TRUE(program.WaitExit(&status)) << "the program did not end";
    const std::string log = DayLogOf(data);
    EXPECT_EQ(status, 0) << log << ReadText(prefix / "program-output.txt");
    EXPECT_NE(log.find("Data archive opened: " + bin + "/quorvel"), std::string::npos) << log;
    EXPECT_EQ(ReadText(prefix / "program-output.txt").find("built-in pages are missing"), std::string::npos);
    EXPECT_NE(ReadText(data + "/output/text.txt").find("The last step of the demo script."), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(bin + "/output")) << "the installed program wrote beside itself";
    EXPECT_TRUE(browser.AllGone());
}

// What tools/bench-all writes stays out of git's view of the checkout.
TEST(DevelopmentTools, BenchmarkResultsAreIgnoredByGit)
{
    const std::string script = ReadText(kSourceDir + "/tools/bench-all");
    std::smatch folder;
    ASSERT_TRUE(std::regex_search(script, folder, std::regex("\nresults=([^\n]+)\n"))) << "where are they written?";
    const auto ignored =
        RunTool({Which("git"), "-C", kSourceDir, "check-ignore", "-q", folder[1].str() + "/ratios.csv"});
    EXPECT_EQ(ignored.status, 0) << folder[1].str() << " is not ignored: " << ignored.err;
}
