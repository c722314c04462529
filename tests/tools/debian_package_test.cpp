// The Debian package that `cpack -G DEB` makes of this build: its control fields, what it holds, the
// program in it, stripped with its pages behind it, and dpkg installing and removing it.
#include "tests/support/subprocess.h"
#include "tests/tools/install_util.h"
#include "tests/tools/tool_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>

namespace fs = std::filesystem;
using namespace installtest;
using testsupport::TempDir;
using toolstest::ReadText;
using toolstest::RunTool;

namespace {

std::string Trimmed(std::string text)
{
    const auto first = text.find_first_not_of(" \n");
    const auto last = text.find_last_not_of(" \n");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// The package names of a relation field ("a (>= 1), b | c"), without versions.
std::set<std::string> PackagesOf(const std::string &field)
{
    std::set<std::string> names;
    std::stringstream alternatives(field);
    for (std::string item; std::getline(alternatives, item, ',');) {
        std::stringstream choices(item);
        for (std::string choice; std::getline(choices, choice, '|');) {
            choice = Trimmed(choice);
            names.insert(choice.substr(0, choice.find_first_of(" (")));
        }
    }
    return names;
}

// One member of the package's data: its mode text and owner as `dpkg-deb --contents` shows them.
struct Member {
    std::string mode;
    std::string owner;
};

// Every member of the package's data by path ("./usr/bin/quorvel").
std::map<std::string, Member> ContentsOf(const std::string &deb)
{
    const auto listing = RunTool({Which("dpkg-deb"), "--contents", deb});
    EXPECT_EQ(listing.status, 0) << listing.err;
    std::map<std::string, Member> members;
    std::stringstream lines(listing.out);
    for (std::string line; std::getline(lines, line);) {
        std::stringstream fields(line);
        std::string mode, owner, size, date, time, path;
        fields >> mode >> owner >> size >> date >> time >> path;
        members[path] = {mode, owner};
    }
    return members;
}

} // namespace

TEST(DebianPackage, HoldsTheInstallWithRuntimeDependencies)
{
    TempDir out("quorvel-deb");
    const auto made =
        RunTool({QUORVEL_CPACK, "--config", kBuildDir + "/CPackConfig.cmake", "-G", "DEB", "-B", out.path()});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    const std::string arch = Trimmed(RunTool({Which("dpkg"), "--print-architecture"}).out);
    const std::string deb = out / ("quorvel_" + std::string(QUORVEL_VERSION) + "_" + arch + ".deb");
    ASSERT_EQ(ModeOf(deb) != 0, true) << "no " << deb << " among: " << made.out;

    // The control fields.
    const auto field = [&](const char *name) {
        const auto value = RunTool({Which("dpkg-deb"), "--field", deb, name});
        EXPECT_EQ(value.status, 0) << value.err;
        return Trimmed(value.out);
    };
    EXPECT_EQ(field("Package"), "quorvel");
    EXPECT_EQ(field("Version"), QUORVEL_VERSION);
    EXPECT_EQ(field("Architecture"), arch);
    EXPECT_EQ(field("Section"), "web");
    EXPECT_EQ(field("Priority"), "optional");
    EXPECT_NE(field("Maintainer").find('<'), std::string::npos) << "a name and an address";
    EXPECT_FALSE(field("Description").empty());
    // What the programs link (found by dpkg-shlibdeps), what they start (the embedded browser's helper,
    // the external browser); never a development package.
    const std::set<std::string> depends = PackagesOf(field("Depends"));
    for (const char *need : {"libqt6webenginewidgets6", "libqt6webenginecore6", "libqt6widgets6", "libqt6core6",
                             "libssl3", "libcurl4", "libmariadb3", "libsqlite3-0", "libzip4", "libx11-6", "libxtst6",
                             "libc6", "libqt6webenginecore6-bin", "chromium"}) {
        EXPECT_EQ(depends.count(need), 1u) << need << " is not in Depends: " << field("Depends");
    }
    for (const std::string &name : depends) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(name.size() > 4 && name.compare(name.size() - 4, 4, "-dev") == 0) << "a development package";
        // A Debian package of that name exists: this machine has it installed.
        EXPECT_EQ(RunTool({Which("dpkg-query"), "--show", name}).status, 0);
    }
    EXPECT_EQ(PackagesOf(field("Recommends")), (std::set<std::string>{"fonts-noto-cjk", "xdg-utils"}));

    // What it holds: the install under /usr, owned by root, and nothing else.
    const std::map<std::string, std::string> files = {
        {"./usr/bin/quorvel", "-rwxr-xr-x"},
        {"./usr/bin/arcpack", "-rwxr-xr-x"},
        {"./usr/bin/arccat", "-rwxr-xr-x"},
        {"./usr/bin/quorvel-protect", "-rwxr-xr-x"},
        {"./usr/share/applications/quorvel.desktop", "-rw-r--r--"},
        {"./usr/share/icons/hicolor/scalable/apps/quorvel.svg", "-rw-r--r--"},
        {"./usr/share/doc/quorvel/README.md", "-rw-r--r--"},
        {"./usr/share/doc/quorvel/copyright", "-rw-r--r--"},
    };
    std::map<std::string, std::string> held;
    for (const auto &[path, member] : ContentsOf(deb)) {
        SCOPED_TRACE(path);
        EXPECT_EQ(member.owner, "root/root");
        if (member.mode[0] == 'd')
            EXPECT_EQ(member.mode, "drwxr-xr-x");
        else
            held[path] = member.mode;
    }
    EXPECT_EQ(held, files);

    // The program in it is stripped and carries its pages.
    TempDir root("quorvel-deb-root");
    const auto unpacked = RunTool({Which("dpkg-deb"), "--extract", deb, root.path()});
    ASSERT_EQ(unpacked.status, 0) << unpacked.err;
    EXPECT_FALSE(HasSymbols(root / "usr/bin/quorvel"));
    EXPECT_FALSE(HasSymbols(root / "usr/bin/arcpack"));
    EXPECT_EQ(BuiltInPage(root / "usr/bin/quorvel", "index.html"), ReadText(kWwwDir + "/index.html"));

    // dpkg installs it into a scratch root whose package database is this machine's (so its
    // dependencies are checked against the packages installed here), and its removal leaves nothing.
    TempDir scratch("quorvel-deb-trial");
    const std::string admin = scratch / "var/lib/dpkg";
    fs::create_directories(admin + "/info");
    fs::create_directories(admin + "/updates");
    fs::copy_file("/var/lib/dpkg/status", admin + "/status");
    toolstest::WriteText(admin + "/available", "");
    const auto installed = RunTool({Which("dpkg"), "--root=" + scratch.path(), "--install", deb});
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    EXPECT_TRUE(fs::is_regular_file(scratch / "usr/bin/quorvel"));
    const auto removed = RunTool({Which("dpkg"), "--root=" + scratch.path(), "--purge", "quorvel"});
    ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
    EXPECT_EQ(Entries(scratch.path()), std::vector<std::string>{"var"});
}
