// The program itself on a script with a real browser: what a run leaves in the program's folder that
// holds secrets (logs, the browsers' profiles) is its own account's only, whatever file-mode mask the
// program was started with; what it writes for the user, and the programs it starts, follow that mask.
#include "tests/shell/program_test_util.h"
#include "tests/shell/shell_test_util.h"
#include "tests/support/loopback_http.h"
#include "tests/support/subprocess.h"

#include <QDate>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

using namespace shelltest;
using namespace std::chrono_literals;
using testsupport::WaitUntil;

namespace {

// The permission bits of what lies at `path` (not followed); 0 when nothing is there.
mode_t ModeOf(const std::string &path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The file-mode mask of a running process, from its status; -1 when it cannot be read.
int UmaskOf(pid_t pid)
{
    const std::string status = testsupport::ReadProcFile("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("Umask:\t");
    return at == std::string::npos ? -1 : std::stoi(status.substr(at + 7), nullptr, 8);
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

// For each mask the program may be started with: what it makes that holds secrets is its account's
// alone, what it writes for the user (page texts, captures, downloads) and the programs it starts follow
// the mask, and nothing the user had keeps anything but the mode the user gave it. Start files that
// others can read are named in the log and left as they are.
TEST(ProgramFiles, SecretsPrivateOutputsAndChildrenByTheUsersMask)
{
    testsupport::LoopbackHttpServer site;
    site.server().Get("/page.html", [](const httplib::Request &, httplib::Response &res) {
        res.set_content("<html><body><p>secret page text</p><img src='/pic.png'></body></html>", "text/html");
    });
    site.server().Get("/file.bin", [](const httplib::Request &, httplib::Response &res) {
        res.set_content(std::string(100000, 'd'), "application/octet-stream");
    });
    ASSERT_TRUE(site.Start());

    struct Case {
        const char *name;
        mode_t mask;
    };
    const Case cases[] = {{"usual_mask", 022}, {"mask_closed_to_others", 027}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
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
                   file + "', 'file.bin'); window.external.RunProgram('/bin/sh', '-c \"umask > " +
                   QString::fromStdString(app.dir / "child-umask.txt") + "\"'); }, 0)\r\nsleep 600000\r\n")
                      .toUtf8());
        WriteFile(app.dir / "token.txt", "tok_secret=value\r\n");
        for (const char *name : {"config.ini", "cmd.txt", "token.txt"})
            ::chmod((app.dir / name).c_str(), 0644);

        // What the user (or an earlier run) left there, in modes of the user's choosing.
        const std::vector<std::pair<std::string, mode_t>> theUsers = {
            {"log", 0755},         {"log/20200101.txt", 0644},  {"output", 0755},      {"output/keep.txt", 0644},
            {"output/work", 0755}, {"output/work/a.htm", 0664}, {"out", 0750},         {"out/old.png", 0640},
            {"tmp", 0755},         {"tmp/card.html", 0644},     {"log_chatgpt", 0711}, {"log_chatgpt/old.txt", 0600}};
        for (const auto &[name, mode] : theUsers) {
            if (name.find('.') == std::string::npos)
                MakeFolder(app.dir / name, mode);
            else
                WriteOpenFile(app.dir / name, mode);
        }

        ChildEnvironment env;
        env.Set("QT_QPA_PLATFORM", "offscreen");
        const mode_t savedMask = ::umask(c.mask);
        testsupport::Subprocess program;
        std::string error;
        const bool started = program.Start({app.exe}, app.dir / "stdout.txt", &error);
        ::umask(savedMask);
        ASSERT_TRUE(started) << error;

        for (const char *line : {"PNG saved: ", "PDF saved: ", "DownloadFile OK: "})
            EXPECT_TRUE(app.WaitForLog(QString::fromLatin1(line))) << line << "\n" << app.Log().toStdString();
        EXPECT_TRUE(WaitUntil([&] { return ReadFile(app.dir / "output/text.txt").contains("secret page text"); }));
        EXPECT_TRUE(WaitUntil([&] { return ReadFile(app.dir / "child-umask.txt").endsWith('\n'); }));
        const pid_t chromium = browser.Main();
        EXPECT_NE(chromium, 0);
        EXPECT_EQ(UmaskOf(chromium), static_cast<int>(c.mask)) << "the browser's mask";
        EXPECT_EQ(RunToEnd({app.exe, "--post", "advance"}, app.dir / "post.txt"), 0);
        int status = -1;
        EXPECT_TRUE(program.WaitExit(&status)) << "the program did not end";
        EXPECT_TRUE(browser.AllGone());

        EXPECT_EQ(ReadFile(app.dir / "child-umask.txt").trimmed().toInt(nullptr, 8), static_cast<int>(c.mask))
            << "the mask of a program the page started";
        const mode_t output = 0666 & ~c.mask;
        const std::string day = QDate::currentDate().toString(QStringLiteral("yyyyMMdd")).toStdString();
        const std::vector<std::pair<std::string, mode_t>> theRuns = {
            {"log/" + day + ".txt", 0600}, {"log/" + day + "_data.txt", 0600}, {"edge_profile", 0700},
            {"quorvel.lock", 0600},        {"output/text.txt", output},        {"output/network.tsv", output},
            {"out/shot.png", output},      {"out/page.pdf", output},           {"out/file.bin", output},
        };
        for (const auto &[name, mode] : theRuns)
            EXPECT_EQ(ModeOf(app.dir / name), mode) << name;
        for (const auto &[name, mode] : theUsers)
            EXPECT_EQ(ModeOf(app.dir / name), mode) << name << " changed";
        for (const char *name : {"config.ini", "cmd.txt", "token.txt"}) {
            EXPECT_EQ(ModeOf(app.dir / name), 0644u) << name << " changed";
            EXPECT_TRUE(app.Log().contains(QStringLiteral("Warning: ") + Q(app.dir / name) +
                                           QStringLiteral(" can be read by other accounts")))
                << name << "\n"
                << app.Log().toStdString();
        }
    }
}

// Started with the mask 002 and a primary group shared with others (users), the program still makes
// nothing that group may write: a folder it made is no reason to refuse its next start. Read bits follow
// the mask, and the programs it starts get that mask unchanged.
TEST(ProgramFiles, MadeUnderAGroupMaskLeavesNothingTheGroupMayWrite)
{
    ASSERT_TRUE(testsupport::RunningAsRoot()) << "the shared primary group is taken with setpriv";
    testsupport::LoopbackHttpServer site;
    site.server().Get("/page.html", [](const httplib::Request &, httplib::Response &res) {
        res.set_content("<html><body><p>page text</p></body></html>", "text/html");
    });
    ASSERT_TRUE(site.Start());
    TestBrowser browser;
    Installed app{QByteArray()};
    browser.profile = app.dir / "edge_profile";
    WriteFile(app.dir / "config.ini", browser.Config("Quit=1\r\nTimeout=30000\r\n"));
    ::chmod((app.dir / "config.ini").c_str(), 0644);
    const QString page = QString::fromStdString(site.url("/page.html"));
    WriteFile(app.dir / "cmd.txt",
              (page +
               "\r\nsetTimeout(function () { window.external.SaveToPNG('shot.png'); "
               "window.external.RunProgram('/bin/sh', '-c \"umask > " +
               QString::fromStdString(app.dir / "child-umask.txt") + "\"'); }, 0)\r\nsleep 600000\r\n")
                  .toUtf8());
    ::chmod((app.dir / "cmd.txt").c_str(), 0644);
    const std::vector<std::string> inUsers = {"/usr/bin/setpriv", "--regid=users", "--clear-groups", app.exe};

    ChildEnvironment env;
    env.Set("QT_QPA_PLATFORM", "offscreen");
    const mode_t savedMask = ::umask(002);
    testsupport::Subprocess program;
    std::string error;
    const bool started = program.Start(inUsers, app.dir / "stdout.txt", &error);
    ::umask(savedMask);
    ASSERT_TRUE(started) << error;
    EXPECT_TRUE(app.WaitForLog(QStringLiteral("PNG saved: "))) << app.Log().toStdString();
    EXPECT_TRUE(WaitUntil([&] { return ReadFile(app.dir / "output/text.txt").contains("page text"); }));
    EXPECT_TRUE(WaitUntil([&] { return ReadFile(app.dir / "child-umask.txt").endsWith('\n'); }));
    EXPECT_EQ(RunToEnd({app.exe, "--post", "advance"}, app.dir / "post.txt"), 0);
    int status = -1;
    EXPECT_TRUE(program.WaitExit(&status)) << "the program did not end";
    EXPECT_TRUE(browser.AllGone());
    EXPECT_EQ(ReadFile(app.dir / "child-umask.txt").trimmed().toInt(nullptr, 8), 002)
        << "the mask of a program the page started";

    struct Made {
        const char *name;
        mode_t mode;
    };
    const Made made[] = {{"output", 0755}, {"out", 0755},          {"output/text.txt", 0644},
                         {"log", 0700},    {"edge_profile", 0700}, {"out/shot.png", 0644}};
    for (const Made &m : made) {
        SCOPED_TRACE(m.name);
        struct stat st {};
        ASSERT_EQ(::lstat((app.dir / m.name).c_str(), &st), 0);
        EXPECT_EQ(st.st_gid, 100u) << "made in the shared group";
        EXPECT_EQ(st.st_mode & 07777, m.mode);
    }

    // The next start takes the folder as it was left.
    WriteFile(app.dir / "cmd.txt", (page + "\r\n").toUtf8());
    ::umask(002);
    const int second = RunToEnd(inUsers, app.dir / "second.txt");
    ::umask(savedMask);
    EXPECT_EQ(second, 0) << ReadFile(app.dir / "second.txt").toStdString();
}
