// Downloads that a page starts by itself, in the external browser of the program itself: no step asked
// for them, so they land in the program folder's downloads/ and are logged, never in the user's home.
#include "tests/shell/program_test_util.h"
#include "tests/shell/shell_test_util.h"
#include "tests/support/loopback_http.h"
#include "tests/support/subprocess.h"

#include <QDir>
#include <QDirIterator>

#include <gtest/gtest.h>

#include <string>

using namespace shelltest;
using testsupport::TempDir;
using testsupport::WaitUntil;

namespace {

// Every regular file under `folder`, however deep.
QStringList FilesUnder(const std::string &folder)
{
    QStringList files;
    QDirIterator it(Q(folder), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(it.next());
    return files;
}

} // namespace

// A link with `download` that the page clicks, and an answer sent as an attachment that the page goes
// to: each file is in downloads/ under the browser's id for it, named in the log with its address, and
// nothing of it is under $HOME.
TEST(ProgramDownloads, PagesOwnDownloadLandsInTheProgramFolderNotTheHome)
{
    const std::string body(200000, 'z');
    testsupport::LoopbackHttpServer site;
    site.server().Get("/link.html", [](const httplib::Request &, httplib::Response &res) {
        res.set_content("<html><body><a id='a' href='/file.bin' download='file.bin'>file</a>"
                        "<script>document.getElementById('a').click()</script></body></html>",
                        "text/html");
    });
    site.server().Get("/goes.html", [](const httplib::Request &, httplib::Response &res) {
        res.set_content("<html><body><script>setTimeout(function () { location.href = '/attached'; }, 0)</script>"
                        "</body></html>",
                        "text/html");
    });
    site.server().Get("/file.bin", [&body](const httplib::Request &, httplib::Response &res) {
        res.set_content(body, "application/octet-stream");
    });
    site.server().Get("/attached", [&body](const httplib::Request &, httplib::Response &res) {
        res.set_header("Content-Disposition", "attachment; filename=\"report.bin\"");
        res.set_content(body, "application/octet-stream");
    });
    ASSERT_TRUE(site.Start());

    struct Case {
        const char *name;
        const char *page;
        const char *download;
    };
    const Case cases[] = {{"link_with_download", "/link.html", "/file.bin"},
                          {"attachment_answer", "/goes.html", "/attached"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestBrowser browser;
        Installed app{QByteArray()};
        TempDir home;
        WriteFile(app.dir / "config.ini", browser.Config("Quit=1\r\nTimeout=30000\r\n"));
        WriteFile(app.dir / "cmd.txt", QByteArray::fromStdString(site.url(c.page)) + "\r\nsleep 600000\r\n");
        ChildEnvironment env;
        env.Set("QT_QPA_PLATFORM", "offscreen");
        env.Set("HOME", home.path().c_str());
        env.Set("XDG_DOWNLOAD_DIR", nullptr);
        testsupport::Subprocess program;
        std::string error;
        ASSERT_TRUE(program.Start({app.exe}, app.dir / "stdout.txt", &error)) << error;
        EXPECT_TRUE(app.WaitForLog(QStringLiteral("Page download saved: "))) << app.Log().toStdString();
        EXPECT_EQ(RunToEnd({app.exe, "--post", "advance"}, app.dir / "post.txt"), 0);
        int status = -1;
        EXPECT_TRUE(program.WaitExit(&status)) << "the program did not end";
        EXPECT_TRUE(browser.AllGone());

        const QStringList landed = FilesUnder(app.dir / "downloads");
        ASSERT_EQ(landed.size(), 1) << landed.join(u' ').toStdString();
        EXPECT_EQ(ReadFile(landed.front().toStdString()), QByteArray::fromStdString(body));
        const QString log = app.Log();
        EXPECT_TRUE(log.contains(QStringLiteral("Page download (no step asked for it): ") +
                                 QString::fromStdString(site.url(c.download)) + QStringLiteral(" -> ") +
                                 QDir::cleanPath(landed.front())))
            << log.toStdString();
        EXPECT_TRUE(log.contains(QStringLiteral("Page download saved: ") + QDir::cleanPath(landed.front())));
        for (const QString &file : FilesUnder(home.path()))
            EXPECT_NE(QFileInfo(file).size(), static_cast<qint64>(body.size())) << file.toStdString();
    }
}
