// Downloads that a page starts by itself, in the external browser of the program itself: no step asked
// for them, so they land in the program folder's downloads/ and are logged, never in the user's home.
#include "tests/shell/program_test_util.h"
#include "tests/shell/shell_test_util.h"
#include "tests/support/loopback_http.h"
#include "tests/support/subprocess.h"

#include <QDir>
#include <QDirIterator>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using namespace shelltest;
using testsupport::TempDir;
using testsupport::WaitUntil;
using namespace std::chrono_literals;

namespace {
// kPageDownloadsPerRun, as the README gives it.
constexpr int kRunDownloads = 100;
} // namespace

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

// Pages that download more than a run takes: by bytes (many files that together pass [Browser]
// MaxDownloadMB, one large file that passes it part way) and by number (more than kPageDownloadsPerRun).
// Each one past the bound is canceled and logged, and leaves nothing in downloads/.
TEST(ProgramDownloads, PagesOwnDownloadsStopAtTheRunsBound)
{
    testsupport::LoopbackHttpServer site;
    // `n` downloads, then the next of `rounds` pages (the browser lets one page start only a few).
    site.server().Get("/many.html", [](const httplib::Request &req, httplib::Response &res) {
        const int round = std::stoi(req.get_param_value("round"));
        const std::string next = round + 1 < std::stoi(req.get_param_value("rounds"))
            ? "setTimeout(() => { location.href = '/many.html?n=" + req.get_param_value("n") +
                "&size=" + req.get_param_value("size") + "&rounds=" + req.get_param_value("rounds") +
                "&round=" + std::to_string(round + 1) + "'; }, 300);"
            : std::string();
        res.set_content("<html><body><script>for (let i = 0; i < " + req.get_param_value("n") +
                            "; ++i) { const a = document.createElement('a'); a.href = '/file.bin?size=" +
                            req.get_param_value("size") + "&r=" + std::to_string(round) +
                            "&i=' + i; a.download = 'f' + i; document.body.appendChild(a); a.click(); }" + next +
                            "</script></body></html>",
                        "text/html");
    });
    // Sent in parts, so that the browser reports its progress on the way.
    site.server().Get("/file.bin", [](const httplib::Request &req, httplib::Response &res) {
        const size_t size = std::stoul(req.get_param_value("size"));
        res.set_content_provider(size, "application/octet-stream",
                                 [size](size_t offset, size_t, httplib::DataSink &sink) {
                                     const std::string part(std::min<size_t>(size - offset, 64 * 1024), 'q');
                                     return sink.write(part.data(), part.size());
                                 });
    });
    ASSERT_TRUE(site.Start());

    struct Case {
        const char *name;
        const char *maxDownloadMB;
        int perPage;
        int pages;
        size_t size;
        int saved;
    };
    const Case cases[] = {
        {"bytes_of_many", "1", 8, 1, 200000, 5},
        {"one_too_large", "1", 1, 1, 8 << 20, 0},
        {"number", "1024", 5, kRunDownloads / 5 + 2, 10, kRunDownloads},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestBrowser browser;
        Installed app{QByteArray()};
        WriteFile(app.dir / "config.ini",
                  browser.Config("Quit=1\r\nTimeout=60000\r\nMaxDownloadMB=" + QByteArray(c.maxDownloadMB) + "\r\n"));
        const int downloads = c.perPage * c.pages;
        WriteFile(app.dir / "cmd.txt",
                  QByteArray::fromStdString(site.url("/many.html?n=" + std::to_string(c.perPage) +
                                                     "&size=" + std::to_string(c.size) +
                                                     "&rounds=" + std::to_string(c.pages) + "&round=0")) +
                      "\r\nsleep 600000\r\n");
        ChildEnvironment env;
        env.Set("QT_QPA_PLATFORM", "offscreen");
        testsupport::Subprocess program;
        std::string error;
        ASSERT_TRUE(program.Start({app.exe}, app.dir / "stdout.txt", &error)) << error;
        const auto count = [&app](const QString &start) {
            return app.Log().split(QStringLiteral("\r\n")).filter(QRegularExpression("^\\S+ \\S+ " + start)).size();
        };
        const auto begun = [&] { return count(QStringLiteral("Page download \\(no step asked for it\\): ")); };
        const auto saved = [&] { return count(QStringLiteral("Page download saved: ")); };
        const auto ended = [&] { return saved() + count(QStringLiteral("Page download canceled: ")); };
        // The browser starts the downloads asked for but may hold back one now and then; once nearly all
        // (at least one past the bound) have begun, every one begun has ended and what a canceled one left
        // is gone, the run is where the bound put it.
        const int enough = std::max(c.saved + 1, downloads - 2);
        const bool settled = WaitUntil(
            [&] {
                const int b = begun();
                return b >= enough && ended() == b && FilesUnder(app.dir / "downloads").size() == saved();
            },
            testsupport::kPatience, 50ms);
        EXPECT_EQ(RunToEnd({app.exe, "--post", "advance"}, app.dir / "post.txt"), 0);
        int status = -1;
        EXPECT_TRUE(program.WaitExit(&status)) << "the program did not end";
        EXPECT_TRUE(browser.AllGone());
        EXPECT_TRUE(settled) << begun() << " begun, " << ended() << " ended, " << downloads << " asked for\n"
                             << app.Log()
                                    .split(QStringLiteral("\r\n"))
                                    .filter(QStringLiteral("ownload"))
                                    .join('\n')
                                    .right(6000)
                                    .toStdString();

        EXPECT_EQ(saved(), c.saved);
        EXPECT_GE(count(QStringLiteral("Page download canceled: .* \\(past this run's bound for pages' own downloads")),
                  1);
        const QStringList landed = FilesUnder(app.dir / "downloads");
        EXPECT_EQ(landed.size(), c.saved) << landed.join(u' ').toStdString();
        qint64 bytes = 0;
        for (const QString &file : landed) {
            EXPECT_EQ(QFileInfo(file).size(), static_cast<qint64>(c.size)) << file.toStdString();
            bytes += QFileInfo(file).size();
        }
        EXPECT_LE(bytes, qint64(std::stoi(c.maxDownloadMB)) << 20);
    }
}
