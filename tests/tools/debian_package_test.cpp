// The Debian package that `cpack -G DEB` makes of this build: its control fields, what it holds, the
// program in it, stripped with its pages behind it, dpkg installing and removing it, and lintian's
// verdict on it.
#include "tests/support/subprocess.h"
#include "tests/tools/install_util.h"
#include "tests/tools/tool_run.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// The package, made once for the suite in a folder of its own.
class DebianPackage : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        out_ = new TempDir("quorvel-deb");
        // cpack strips and compresses the sanitizer build's programs, some tens of megabytes each, and
        // looks up the libraries of each: longer than a tool, on a busy machine more than the tests' patience.
        toolstest::ToolIo io;
        io.patience = 3 * testsupport::kPatience;
        const auto made =
            RunTool({QUORVEL_CPACK, "--config", kBuildDir + "/CPackConfig.cmake", "-G", "DEB", "-B", out_->path()}, io);
        ASSERT_EQ(made.status, 0) << made.out << made.err;
        arch_ = Trimmed(RunTool({Which("dpkg"), "--print-architecture"}).out);
        deb_ = *out_ / ("quorvel_" + std::string(QUORVEL_VERSION) + "_" + arch_ + ".deb");
        ASSERT_NE(ModeOf(deb_), 0u) << "no " << deb_ << " among: " << made.out;
    }
    static void TearDownTestSuite()
    {
        delete out_;
        out_ = nullptr;
    }
    void SetUp() override { ASSERT_NE(ModeOf(deb_), 0u) << "the package was not made"; }

    static TempDir *out_;
    static std::string arch_;
    static std::string deb_;
};
TempDir *DebianPackage::out_ = nullptr;
std::string DebianPackage::arch_;
std::string DebianPackage::deb_;

} // namespace

TEST_F(DebianPackage, HoldsTheInstallWithRuntimeDependencies)
{
    const std::string &arch = arch_;
    const std::string &deb = deb_;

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
        {"./usr/share/doc/quorvel/DEVIATIONS.md", "-rw-r--r--"},
        {"./usr/share/doc/quorvel/images/main-window.png", "-rw-r--r--"},
        {"./usr/share/doc/quorvel/copyright", "-rw-r--r--"},
        {"./usr/share/doc/quorvel/changelog.gz", "-rw-r--r--"},
        {"./usr/share/man/man1/quorvel.1.gz", "-rw-r--r--"},
        {"./usr/share/man/man1/arcpack.1.gz", "-rw-r--r--"},
        {"./usr/share/man/man1/arccat.1.gz", "-rw-r--r--"},
        {"./usr/share/man/man1/quorvel-protect.1.gz", "-rw-r--r--"},
        {"./usr/share/lintian/overrides/quorvel", "-rw-r--r--"},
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

// lintian, with every tag it knows shown (pedantic and experimental ones too), finds nothing: no error or
// warning, and none of the lesser tags either (hardening, sections that name the compiler, spelling). The
// one tag the package overrides, with its reason (resources/package/lintian-overrides), is the licence
// notice of two libraries quoted word for word.
TEST_F(DebianPackage, LintianFindsNothing)
{
    const auto checked =
        RunTool({Which("lintian"), "--no-cfg", "--pedantic", "--display-info", "--display-experimental",
                 "--show-overrides", "--tag-display-limit", "0", "--fail-on", "none", deb_});
    ASSERT_EQ(checked.status, 0) << checked.err;
    std::vector<std::string> tags;
    std::stringstream lines(checked.out);
    for (std::string line; std::getline(lines, line);) {
        // "X: quorvel: tag context", X the level (E, W, I, P, X) or O for an overridden tag; N is a note.
        if (line.size() > 3 && line[1] == ':' && line[2] == ' ' && line[0] != 'N')
            tags.push_back(line);
    }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer build leaves _FORTIFY_SOURCE out, so that the sanitizers' own checked functions are
    // the ones called; the optimised plain build has it.
    std::erase_if(
        tags, [](const std::string &tag) { return tag.starts_with("I: quorvel: hardening-no-fortify-functions "); });
#endif
    const std::vector<std::string> overridden = {
        "O: quorvel: copyright-refers-to-symlink-license usr/share/common-licenses/GPL",
        "O: quorvel: spelling-error-in-binary retreive retrieve [usr/bin/arccat]",
        "O: quorvel: spelling-error-in-binary retreive retrieve [usr/bin/arcpack]",
        "O: quorvel: spelling-error-in-binary retreive retrieve [usr/bin/quorvel]",
    };
    std::sort(tags.begin(), tags.end());
    EXPECT_EQ(tags, overridden) << checked.out << checked.err;
}
