// The program itself on a script with a real browser: everything a run leaves in the program's folder
// (logs, page texts, captures, downloads, both browsers' profiles) is readable by its own account only,
// also what an earlier run left open to everyone, whatever file-mode mask the program was started with.
#include "tests/shell/program_test_util.h"
#include "tests/shell/shell_test_util.h"
#include "tests/support/loopback_http.h"
#include "tests/support/subprocess.h"

#include <QDate>

#include <gtest/gtest.h>

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

using namespace shelltest;
using namespace std::chrono_literals;
using testsupport::WaitUntil;

namespace {

// The entries under `root` (not following symbolic links) that another account could read, enter or
// change, or that belong to another account, except `skip` (names directly under `root`).
std::vector<std::string> OpenToOthers(const std::string &root, const std::set<std::string> &skip)
{
    static std::vector<std::string> *found = nullptr;
    static const std::set<std::string> *skipped = nullptr;
    static size_t rootLength = 0;
    std::vector<std::string> result;
    found = &result;
    skipped = &skip;
    rootLength = root.size() + 1;
    ::nftw(
        root.c_str(),
        [](const char *path, const struct stat *st, int type, FTW *at) {
            if (at->level == 0 || type == FTW_SL || type == FTW_SLN)
                return 0;
            const std::string relative = std::string(path).substr(rootLength);
            if (at->level == 1 && skipped->count(relative))
                return type == FTW_D ? FTW_SKIP_SUBTREE : 0;
            if ((st->st_mode & (S_IRWXG | S_IRWXO)) != 0 || st->st_uid != ::geteuid()) {
                char mode[8];
                std::snprintf(mode, sizeof mode, "%04o", st->st_mode & 07777);
                found->push_back(relative + " " + mode);
            }
            return 0;
        },
        32, FTW_PHYS | FTW_ACTIONRETVAL);
    return result;
}

void MakeFolder(const std::string &path, mode_t mode)
{
    ::mkdir(path.c_str(), mode);
    ::chmod(path.c_str(), mode);
}

void WriteOpenFile(const std::string &path, mode_t mode)
{
    WriteFile(path, "left by an earlier run\r\n");
    ::chmod(path.c_str(), mode);
}

} // namespace

TEST(ProgramFiles, EverythingARunLeavesIsItsAccountsAlone)
{
    testsupport::LoopbackHttpServer site;
    site.server().Get("/page.html", [](const httplib::Request &, httplib::Response &res) {
        res.set_content("<html><body><p>secret page text</p><img src='/pic.png'></body></html>", "text/html");
    });
    site.server().Get("/file.bin", [](const httplib::Request &, httplib::Response &res) {
        res.set_content(std::string(100000, 'd'), "application/octet-stream");
    });
    ASSERT_TRUE(site.Start());

    TestBrowser browser;
    Installed app{QByteArray()};
    browser.profile = app.dir / "edge_profile"; // the default place, inside the program's folder
    WriteFile(app.dir / "config.ini", browser.Config("Quit=1\r\nTimeout=30000\r\n"));
    const QString page = QString::fromStdString(site.url("/page.html"));
    const QString file = QString::fromStdString(site.url("/file.bin"));
    // The page's calls go out on their own (a script line that waited for them would hold the step).
    WriteFile(app.dir / "cmd.txt",
              (page +
               "\r\nsetTimeout(function () { window.external.SaveToPNG('shot.png'); "
               "window.external.SaveToPDF('page.pdf'); window.external.DownloadFile('" +
               file + "', 'file.bin'); }, 0)\r\nsleep 600000\r\n")
                  .toUtf8());
    WriteFile(app.dir / "token.txt", "tok_secret=value\r\n");

    // What an earlier run (or another program) left open to everyone.
    const std::string day = QDate::currentDate().toString(QStringLiteral("yyyyMMdd")).toStdString();
    MakeFolder(app.dir / "log", 0777);
    WriteOpenFile(app.dir / ("log/" + day + ".txt"), 0666);
    WriteOpenFile(app.dir / "log/20200101.txt", 0644);
    MakeFolder(app.dir / "output", 0755);
    WriteOpenFile(app.dir / "output/text.txt", 0644);
    MakeFolder(app.dir / "output/work", 0755);
    WriteOpenFile(app.dir / "output/work/a.htm", 0644);
    MakeFolder(app.dir / "out", 0775);
    WriteOpenFile(app.dir / "out/old.png", 0664);
    MakeFolder(app.dir / "tmp", 0755);
    WriteOpenFile(app.dir / "tmp/card.html", 0644);
    MakeFolder(app.dir / "log_chatgpt", 0755);
    WriteOpenFile(app.dir / "log_chatgpt/old.txt", 0644);
    MakeFolder(app.dir / "edge_profile", 0755);

    ChildEnvironment env;
    env.Set("QT_QPA_PLATFORM", "offscreen");
    // The usual mask, which leaves new files readable by everyone.
    const mode_t savedMask = ::umask(022);
    testsupport::Subprocess program;
    std::string error;
    const bool started = program.Start({app.exe}, app.dir / "stdout.txt", &error);
    ::umask(savedMask);
    ASSERT_TRUE(started) << error;

    for (const char *line : {"PNG saved: ", "PDF saved: ", "DownloadFile OK: "})
        EXPECT_TRUE(app.WaitForLog(QString::fromLatin1(line))) << line << "\n" << app.Log().toStdString();
    EXPECT_TRUE(WaitUntil([&] { return ReadFile(app.dir / "output/text.txt").contains("secret page text"); }));
    EXPECT_EQ(RunToEnd({app.exe, "--post", "advance"}, app.dir / "post.txt"), 0);
    int status = -1;
    EXPECT_TRUE(program.WaitExit(&status)) << "the program did not end";
    EXPECT_TRUE(browser.AllGone());

    // The run wrote where it should, and the folder walk below has something to judge.
    for (const char *written :
         {"out/shot.png", "out/page.pdf", "out/file.bin", "output/network.tsv", "edge_profile/Default"}) {
        struct stat st {};
        EXPECT_EQ(::lstat((app.dir / written).c_str(), &st), 0) << written;
    }

    // Only the files the test itself put there may stay open.
    const std::set<std::string> theTests = {"quorvel", "config.ini", "cmd.txt", "token.txt", "stdout.txt", "post.txt"};
    const std::vector<std::string> open = OpenToOthers(app.dir.path(), theTests);
    EXPECT_TRUE(open.empty()) << [&] {
        std::string list;
        for (const std::string &entry : open)
            list += entry + "\n";
        return list;
    }();
}
