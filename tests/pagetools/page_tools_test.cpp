// Page tools that need no browser: where captures and downloads go, program runs with their argument
// vectors, downloads from a loopback server, closing without a DevTools connection and the PDF tools'
// answers before any DevTools traffic.
#include "beside/beside_file.h"
#include "cdp/cdp_message_processing.h"
#include "cdp/chrome_process.h"
#include "cdp/devtools_abort.h"
#include "cdp/devtools_names.h"
#include "cdp/devtools_session.h"
#include "pagetools/bridge_work.h"
#include "pagetools/page_tools.h"
#include "pagetools/pdf_viewer.h"
#include "platform/app_paths.h"
#include "platform/json_reader.h"
#include "platform/run_outcome.h"
#include "platform/window_messages.h"
#include "tests/cdp/cdpcore_fixture.h"
#include "tests/pagetools/page_tools_window.h"
#include "tests/support/loopback_http.h"
#include "tests/support/patience.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace {

QByteArray ReadAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool WriteFile(const QString &path, const QByteArray &bytes, bool executable = false)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        return false;
    file.close();
    if (executable)
        file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
    return true;
}

// A path given to a tool, and the file it names.
struct PathCase {
    const char *name;
    QString given;
    QString want;
};

TEST(PageToolPaths, CaptureTargets)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString out = AppDir() + "out/";
    const QString t = tmp.path();
    const PathCase cases[] = {
        {"empty_is_default_in_out", "", out + "output.pdf"},
        {"bare_name_gets_extension", "report", out + "report.pdf"},
        {"extension_case_ignored", t + "/x/report.PDF", t + "/x/report.PDF"},
        {"other_extension_replaced", t + "/x/report.txt", t + "/x/report.pdf"},
        {"only_last_extension_replaced", "report.pdf.txt", out + "report.pdf.pdf"},
        {"trailing_dot_completed", "name.", out + "name.pdf"},
        {"dot_in_folder_is_no_extension", t + "/v1.2/file", t + "/v1.2/file.pdf"},
        {"backslashes_separate_folders", t + "\\y\\z\\a", t + "/y/z/a.pdf"},
        {"folder_without_name", t + "/w/", t + "/w/.pdf"},
        {"forbidden_character", "a<b", ""},
        {"control_character", QString("a") + QChar(7), ""},
    };
    for (const PathCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ResolveCapturePath(c.given, "output.pdf", ".pdf"), c.want);
        if (!c.want.isEmpty()) {
            EXPECT_TRUE(QFileInfo(QFileInfo(c.want).path()).isDir()) << "folder created";
        }
    }
    EXPECT_EQ(ResolveCapturePath("shot.PNG", "output.png", ".png"), out + "shot.PNG");
}

// Changes the process's current folder for as long as it lives.
class InFolder
{
public:
    explicit InFolder(const QString &folder) : before_(QDir::currentPath()) { ok_ = QDir::setCurrent(folder); }
    ~InFolder() { QDir::setCurrent(before_); }
    bool ok() const { return ok_; }

private:
    QString before_;
    bool ok_ = false;
};

// Every path a page or a script gives the tools to write to is taken from out/ in the program folder when
// it is relative, folder part or not, whatever folder the program was started from (under cron the home
// folder, under a service manager "/"): none lands in the current folder. What it must let through: a
// bare name, a folder under out/, another folder of the program folder reached with "..", an absolute
// path. What it refuses: a relative path that leads out of the program folder.
TEST(PageToolPaths, RelativePathsAreTakenFromTheOutFolder)
{
    QTemporaryDir started;
    ASSERT_TRUE(started.isValid());
    const InFolder cwd(started.path());
    ASSERT_TRUE(cwd.ok());
    const QString app = AppDir();
    const QString out = app + "out/";
    const PathCase through[] = {
        {"bare_name", "a", out + "a.pdf"},
        {"folder_under_out", "sub/a.pdf", out + "sub/a.pdf"},
        {"backslash_folder_under_out", "sub\\deeper\\a", out + "sub/deeper/a.pdf"},
        {"dot_folder", "./sub/./b.pdf", out + "sub/b.pdf"},
        {"up_into_the_program_folder", "../escape.pdf", app + "escape.pdf"},
        {"up_into_another_data_folder", "../output/c.pdf", app + "output/c.pdf"},
        {"down_and_up_again", "sub/../../output/d.pdf", app + "output/d.pdf"},
        {"absolute_stands", started.path() + "/abs/e.pdf", started.path() + "/abs/e.pdf"},
    };
    for (const PathCase &c : through) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ResolveCapturePath(c.given, "output.pdf", ".pdf"), c.want);
        EXPECT_TRUE(QFileInfo(QFileInfo(c.want).path()).isDir()) << "folder created";
    }
    struct Refused {
        const char *name;
        QString given;
    };
    const Refused refused[] = {
        {"up_out_of_the_program_folder", "../../escape.pdf"},
        {"backslashes_up_and_out", "..\\..\\escape.pdf"},
        {"the_program_folder_itself", ".."},
        {"down_then_far_up", "sub/../../../x/escape.pdf"},
    };
    for (const Refused &c : refused) {
        SCOPED_TRACE(c.name);
        try {
            const QString got = ResolveCapturePath(c.given, "output.pdf", ".pdf");
            ADD_FAILURE() << "taken as " << got.toStdString();
        } catch (const std::invalid_argument &e) {
            EXPECT_EQ(QString::fromUtf8(e.what()),
                      "the path " + c.given + " leads out of the program folder " + app +
                          " (a relative path is taken from its out/)");
        }
    }
    // Nothing of it went to the folder the program was started from.
    EXPECT_TRUE(QDir(started.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries) == QStringList{"abs"});
    QDir(out + "sub").removeRecursively();
    QFile::remove(app + "escape.pdf");
}

// A capture that cannot be asked for (no connection to send it on, a path that paths may not hold) is not
// left pending for a reply that will never come: it is said at once, and the run notes its output missing.
TEST(PageToolPaths, CaptureThatCannotBeAskedForIsSaid)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    ASSERT_FALSE(g_CDPConn.Channel);
    SendTap tap;
    LogCapture log;
    DevTools().Reset();
    ResetRunOutcome();

    SaveToPDF(tmp.path() + "/a");
    ASSERT_EQ(tap.sent.size(), 1);
    JsonDocument first;
    ASSERT_TRUE(first.Parse(tap.sent[0]));
    const int pdfId = JsonGetInt(first.RootObject(), "id");
    EXPECT_GT(pdfId, 1000);
    EXPECT_EQ(tap.sent[0],
              "{\"id\":" + QString::number(pdfId) +
                  ",\"sessionId\":\"\",\"method\":\"Page.printToPDF\",\"params\":{\"printBackground\":true}}");
    EXPECT_TRUE(g_PendingCaptures.empty());
    EXPECT_TRUE(log.Saw("PDF not saved: " + tmp.path() + "/a.pdf: ")) << log.lines.join('\n').toStdString();
    EXPECT_TRUE(OutputNotWritten());

    SaveToPNG(tmp.path() + "/b");
    ASSERT_EQ(tap.sent.size(), 2);
    JsonDocument second;
    ASSERT_TRUE(second.Parse(tap.sent[1]));
    EXPECT_GT(JsonGetInt(second.RootObject(), "id"), pdfId);
    EXPECT_TRUE(tap.sent[1].endsWith(
        ",\"method\":\"Page.captureScreenshot\",\"params\":{\"format\":\"png\",\"fromSurface\":true}}"));
    EXPECT_TRUE(log.Saw("PNG not saved: " + tmp.path() + "/b.png: ")) << log.lines.join('\n').toStdString();

    // A refused path sends nothing, and says so.
    SaveToPDF("a>b");
    EXPECT_EQ(tap.sent.size(), 2);
    EXPECT_TRUE(log.Saw("PDF not saved: a>b: the path holds a character that paths may not contain"));
    EXPECT_TRUE(g_PendingCaptures.empty());
    DevTools().Reset();
    ResetRunOutcome();
}

TEST(ProgramRun, ArgumentVectors)
{
    struct Case {
        const char *name;
        QString text;
        std::vector<QString> want;
    };
    const Case cases[] = {
        {"empty", "", {}},
        {"blanks_only", "  \t ", {}},
        {"plain_words", "a b  c", {"a", "b", "c"}},
        {"quotes_group_blanks", "\"my file.txt\" -v", {"my file.txt", "-v"}},
        {"quotes_inside_word", "--name=\"a b\"c", {"--name=a bc"}},
        {"empty_quoted_argument", "x \"\" y", {"x", "", "y"}},
        {"shell_characters_are_plain", "a;rm -rf $HOME|b", {"a;rm", "-rf", "$HOME|b"}},
        {"unclosed_quote_runs_to_end", "\"a b", {"a b"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SplitProgramArguments(c.text), c.want);
    }
}

// The script writes its working folder and its arguments, one a line, into its working folder.
const QByteArray kEchoScript = "#!/bin/sh\n{ pwd; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > args.tmp\n"
                               "mv args.tmp args.txt\n";

TEST(ProgramRun, StartsWithArgumentsInItsFolder)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString script = tmp.path() + "/echo.sh";
    ASSERT_TRUE(WriteFile(script, kEchoScript, true));

    EXPECT_TRUE(RunProgram(script, "one \"two words\" ;three"));
    const QString written = tmp.path() + "/args.txt";
    ASSERT_TRUE(PumpUntil([&] { return QFileInfo::exists(written); }));
    EXPECT_EQ(ReadAll(written), QDir(tmp.path()).canonicalPath().toUtf8() + "\none\ntwo words\n;three\n");
}

TEST(ProgramRun, BareNameBesideExecutableGainsExe)
{
    const QString program = AppDir() + "pagetools_echo.exe";
    const QString written = AppDir() + "args.txt";
    QFile::remove(written);
    ASSERT_TRUE(WriteFile(program, kEchoScript, true));

    EXPECT_TRUE(RunProgram("pagetools_echo", "x"));
    EXPECT_TRUE(PumpUntil([&] { return QFileInfo::exists(written); }));
    EXPECT_TRUE(ReadAll(written).endsWith("\nx\n"));
    QFile::remove(program);
    QFile::remove(written);
}

TEST(ProgramRun, SearchPathAndFailures)
{
    // Not beside the executable: found on PATH by its name, also behind a missing folder.
    EXPECT_TRUE(RunProgram("true", ""));
    EXPECT_TRUE(RunProgram("/nonexistent/folder/true", ""));
    EXPECT_FALSE(RunProgram("pagetools-no-such-program", "a"));
    EXPECT_FALSE(RunProgram("/nonexistent/folder/pagetools-no-such-program", ""));
    EXPECT_THROW(RunProgram("a|b", ""), std::invalid_argument);
}

class Download : public testing::Test
{
protected:
    void SetUp() override
    {
        auto &routes = site.server();
        routes.Get("/file.bin", [this](const httplib::Request &req, httplib::Response &res) {
            agent = req.get_header_value("User-Agent");
            res.set_content(big, "application/octet-stream");
        });
        routes.Get("/empty",
                   [](const httplib::Request &, httplib::Response &res) { res.set_content("", "text/plain"); });
        routes.Get("/missing", [](const httplib::Request &, httplib::Response &res) {
            res.status = 404;
            res.set_content("not here", "text/plain");
        });
        routes.Get("/moved", [](const httplib::Request &, httplib::Response &res) { res.set_redirect("/empty"); });
        routes.Get("/to-file",
                   [](const httplib::Request &, httplib::Response &res) { res.set_redirect("file:///etc/hostname"); });
        routes.Get("/cut", [](const httplib::Request &, httplib::Response &res) {
            // Announces more than it sends, then drops the connection.
            res.set_content_provider(100000, "application/octet-stream",
                                     [](size_t offset, size_t, httplib::DataSink &sink) {
                                         if (offset > 0)
                                             return false;
                                         sink.write("partial", 7);
                                         return true;
                                     });
        });
        routes.Get("/stream", [this](const httplib::Request &, httplib::Response &res) {
            // No length announced: only the bytes that arrive tell the size.
            res.set_chunked_content_provider(
                "application/octet-stream", [this](size_t offset, httplib::DataSink &sink) {
                    if (offset >= big.size()) {
                        sink.done();
                        return true;
                    }
                    sink.write(big.data() + offset, std::min<size_t>(16384, big.size() - offset));
                    return true;
                });
        });
        routes.Get("/trickle", [this](const httplib::Request &, httplib::Response &res) {
            // A byte a second for as long as the test waits for anything: only what ends the download early
            // ends it sooner.
            res.set_chunked_content_provider("text/plain", [this](size_t offset, httplib::DataSink &sink) {
                std::unique_lock lock(trickleMutex);
                if (offset == 0) {
                    trickleStarted = true;
                    trickleCond.notify_all();
                } else if (trickleCond.wait_for(lock, 1s, [this] { return trickleEnd; }) ||
                           offset >= static_cast<size_t>(testsupport::kPatience.count())) {
                    sink.done();
                    return true;
                }
                lock.unlock();
                return sink.write("x", 1);
            });
        });
        for (int i = 0; i < 200000; ++i)
            big.push_back(static_cast<char>('a' + i % 26));
        ASSERT_TRUE(site.Start());
        ASSERT_TRUE(tmp.isValid());
    }

    void TearDown() override
    {
        {
            std::lock_guard lock(trickleMutex);
            trickleEnd = true;
        }
        trickleCond.notify_all();
        ResetRunOutcome();
    }

    QString Url(const std::string &path) const { return QString::fromStdString(site.url(path)); }

    std::mutex trickleMutex;
    std::condition_variable trickleCond;
    bool trickleStarted = false;
    bool trickleEnd = false;

    testsupport::LoopbackHttpServer site;
    QTemporaryDir tmp;
    std::string big;
    std::string agent;
    LogCapture log;
};

TEST_F(Download, WholeBodiesWritten)
{
    struct Case {
        const char *name;
        std::string path;
        QByteArray want;
    };
    const Case cases[] = {
        {"several_reads", "/file.bin", QByteArray::fromStdString(big)},
        {"empty_body", "/empty", QByteArray()},
        {"redirect_followed", "/moved", QByteArray()},
    };
    ResetRunOutcome();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString target = tmp.path() + "/" + c.name;
        ASSERT_TRUE(WriteFile(target, "old contents that are longer"));
        log.lines.clear();
        EXPECT_EQ(DownloadFile(Url(c.path), target, kDefaultDownloadMaxBytes), QString());
        EXPECT_EQ(ReadAll(target), c.want);
        EXPECT_TRUE(QFileInfo::exists(target));
        EXPECT_TRUE(log.Saw("DownloadFile OK: " + target)) << log.lines.join('\n').toStdString();
    }
    EXPECT_FALSE(OutputNotWritten()) << FirstOutputNotWritten().toStdString();
    EXPECT_EQ(agent, "Vantorel/1.0");
}

// A download from a server that never ends its answer does not hold the program: a stop request (from the
// signals' thread) and the step's time limit (on the UI thread, while the download is under way) end it at
// once, with no partial file and a line that names what ended it.
TEST_F(Download, StoppedAtOnceByAStopRequestOrTheStepsLimit)
{
    struct Case {
        const char *name;
        std::function<void()> end; // called on a thread of its own once the first byte went out
        QString why;
    };
    const Case cases[] = {
        {"stop_request", [] { AbortDevToolsWaits(); }, "a stop request came"},
        {"steps_time_limit",
         [] {
             QMetaObject::invokeMethod(
                 QCoreApplication::instance(), [] { CutBridgeWork("the step's time limit of 5 ms ran out"); },
                 Qt::QueuedConnection);
         },
         "the step's time limit of 5 ms ran out"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DevTools().Reset();
        {
            std::lock_guard lock(trickleMutex);
            trickleStarted = false;
        }
        log.lines.clear();
        const QString target = tmp.path() + "/" + c.name;
        std::thread ender([&] {
            bool started = false;
            {
                std::unique_lock lock(trickleMutex);
                started = trickleCond.wait_for(lock, testsupport::kPatience, [this] { return trickleStarted; });
            }
            if (started)
                c.end();
        });
        DownloadFile(Url("/trickle"), target, kDefaultDownloadMaxBytes);
        ender.join();
        EXPECT_TRUE(log.Saw("DownloadFile stopped, " + c.why + ": " + Url("/trickle")))
            << log.lines.join('\n').toStdString();
        EXPECT_FALSE(QFileInfo::exists(target));
    }
    DevTools().Reset();
}

TEST_F(Download, BareNameGoesIntoOutFolder)
{
    const QString target = AppDir() + "out/pagetools_download.bin";
    QFile::remove(target);
    EXPECT_EQ(DownloadFile(Url("/file.bin"), "pagetools_download.bin", kDefaultDownloadMaxBytes), QString());
    EXPECT_EQ(ReadAll(target), QByteArray::fromStdString(big));
    EXPECT_TRUE(log.Saw("DownloadFile OK: " + target));
    QFile::remove(target);
}

// A download's path is taken as a capture's: a relative one from out/, never from the current folder, and
// one that leads out of the program folder is refused before anything is fetched.
TEST_F(Download, RelativePathsAreTakenFromTheOutFolder)
{
    const InFolder cwd(tmp.path());
    ASSERT_TRUE(cwd.ok());
    const QString out = AppDir() + "out/";
    ASSERT_TRUE(QDir().mkpath(out + "pagetools_sub"));
    ResetRunOutcome();
    EXPECT_EQ(DownloadFile(Url("/file.bin"), "pagetools_sub/a.bin", kDefaultDownloadMaxBytes), QString());
    EXPECT_EQ(ReadAll(out + "pagetools_sub/a.bin"), QByteArray::fromStdString(big));
    EXPECT_TRUE(log.Saw("DownloadFile OK: " + out + "pagetools_sub/a.bin")) << log.lines.join('\n').toStdString();
    EXPECT_FALSE(OutputNotWritten());

    const QString refusal = "the path ../../pagetools_escape.bin leads out of the program folder " + AppDir() +
        " (a relative path is taken from its out/)";
    EXPECT_EQ(DownloadFile(Url("/file.bin"), "../../pagetools_escape.bin", kDefaultDownloadMaxBytes), refusal);
    EXPECT_TRUE(log.Saw("DownloadFile: refused, " + refusal + ": " + Url("/file.bin")))
        << log.lines.join('\n').toStdString();
    EXPECT_TRUE(OutputNotWritten());
    EXPECT_FALSE(QFileInfo::exists(QDir::cleanPath(AppDir() + "../pagetools_escape.bin")));
    EXPECT_TRUE(QDir(tmp.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty())
        << "written into the current folder";
    QDir(out + "pagetools_sub").removeRecursively();
}

TEST_F(Download, Failures)
{
    const QString closedPort = "http://127.0.0.1:1/x";
    struct Case {
        const char *name;
        QString url;
        QString file; // under tmp
        QStringList lines;
        bool fileLeft;
    };
    const Case cases[] = {
        {"empty_url", "", "a", {"DownloadFile: empty url or filename"}, false},
        {"empty_path", Url("/empty"), "", {"DownloadFile: empty url or filename"}, false},
        {"file_scheme_refused",
         "file:///etc/hostname",
         "b",
         {"DownloadFile: InternetOpenUrl failed: file:///etc/hostname"},
         false},
        {"ftp_scheme_refused",
         "ftp://127.0.0.1/x",
         "c",
         {"DownloadFile: InternetOpenUrl failed: ftp://127.0.0.1/x"},
         false},
        {"redirect_to_file_refused",
         Url("/to-file"),
         "d",
         {"DownloadFile: InternetOpenUrl failed: " + Url("/to-file")},
         false},
        {"connection_refused", closedPort, "e", {"DownloadFile: InternetOpenUrl failed: " + closedPort}, false},
        {"missing_folder",
         Url("/file.bin"),
         "no/such/folder/f",
         {"DownloadFile: write failed: ", "DownloadFile failed: " + Url("/file.bin")},
         false},
        {"body_cut_off",
         Url("/cut"),
         "g",
         {"DownloadFile: InternetReadFile failed", "DownloadFile failed: " + Url("/cut")},
         false},
        // An error page is not the file asked for.
        {"error_status",
         Url("/missing"),
         "h",
         {"DownloadFile: the server answered HTTP 404: " + Url("/missing"), "DownloadFile failed: " + Url("/missing")},
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log.lines.clear();
        ResetRunOutcome();
        const QString target = c.file.isEmpty() ? QString() : tmp.path() + "/" + c.file;
        // A download asked for and not written says why to its caller, and the run notes its output missing.
        EXPECT_FALSE(DownloadFile(c.url, target, kDefaultDownloadMaxBytes).isEmpty());
        EXPECT_TRUE(OutputNotWritten());
        for (const QString &line : c.lines)
            EXPECT_TRUE(log.Saw(line)) << line.toStdString() << "\n" << log.lines.join('\n').toStdString();
        EXPECT_FALSE(log.Saw("DownloadFile OK"));
        if (!target.isEmpty()) {
            EXPECT_EQ(QFileInfo::exists(target), c.fileLeft);
        }
    }
}

// The files in `folder`, by name.
QStringList FilesIn(const QString &folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

// A download that does not end whole leaves the file it was to replace as it was, and nothing beside it:
// an answer broken off, a body past the limit, a stop request, a disk that fails the flush before the swap.
TEST_F(Download, FailureLeavesTheOldFileWhole)
{
    struct Case {
        const char *name;
        std::string path;
        qint64 limit;
        int flushError;   // the errno the flush before the swap fails with, 0: none
        bool stopRequest; // a stop request comes once the body has begun
        QStringList lines;
    };
    const qint64 all = kDefaultDownloadMaxBytes;
    const Case cases[] = {
        {"body_cut_off", "/cut", all, 0, false, {"DownloadFile: InternetReadFile failed", "DownloadFile failed: "}},
        {"past_the_limit",
         "/stream",
         1000,
         0,
         false,
         {"DownloadFile: larger than 1000 bytes", "DownloadFile failed: "}},
        {"stop_request",
         "/trickle",
         all,
         0,
         true,
         {"DownloadFile stopped, a stop request came", "DownloadFile failed: "}},
        {"disk_full_at_flush",
         "/file.bin",
         all,
         ENOSPC,
         false,
         {"DownloadFile: write failed: No space left on device", "DownloadFile failed: "}},
        {"error_status", "/missing", all, 0, false, {"DownloadFile: the server answered HTTP 404: "}},
    };
    static int flushError = 0;
    SetBesideStepHook([](BesideStep step) { return step == BesideStep::Sync ? flushError : 0; });
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DevTools().Reset();
        {
            std::lock_guard lock(trickleMutex);
            trickleStarted = false;
        }
        const QString folder = tmp.path() + "/" + c.name;
        ASSERT_TRUE(QDir().mkpath(folder));
        const QString target = folder + "/file";
        ASSERT_TRUE(WriteFile(target, "the user's own file"));
        flushError = c.flushError;
        log.lines.clear();
        ResetRunOutcome();
        std::thread ender([&] {
            if (!c.stopRequest)
                return;
            std::unique_lock lock(trickleMutex);
            if (trickleCond.wait_for(lock, testsupport::kPatience, [this] { return trickleStarted; }))
                AbortDevToolsWaits();
        });
        const QString why = DownloadFile(Url(c.path), target, c.limit);
        ender.join();
        flushError = 0;
        EXPECT_FALSE(why.isEmpty());
        EXPECT_TRUE(OutputNotWritten());
        for (const QString &line : c.lines)
            EXPECT_TRUE(log.Saw(line)) << line.toStdString() << "\n" << log.lines.join('\n').toStdString();
        EXPECT_FALSE(log.Saw("DownloadFile OK"));
        EXPECT_EQ(ReadAll(target), "the user's own file");
        EXPECT_EQ(FilesIn(folder), QStringList{"file"});
    }
    SetBesideStepHook(nullptr);
    DevTools().Reset();
    ResetRunOutcome();
}

// A stop that lands just as the transfer has ended decides the call once: stopped, with the old file as it
// was, and no line of success beside the stop's.
TEST_F(Download, StopAsTheTransferEndsIsOneOutcome)
{
    const QString target = tmp.path() + "/raced";
    ASSERT_TRUE(WriteFile(target, "the user's own file"));
    DevTools().Reset();
    bool stopSeen = false;
    // On the transfer's thread, once it has returned whole: the stop request comes, and the transfer's end
    // is counted only after the wait has ended it.
    SetBridgeWorkEndHook([&stopSeen](const std::atomic<bool> &stop) {
        AbortDevToolsWaits();
        const auto until = std::chrono::steady_clock::now() + testsupport::kPatience;
        while (!stop && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        stopSeen = stop;
    });
    DownloadFile(Url("/file.bin"), target, kDefaultDownloadMaxBytes);
    SetBridgeWorkEndHook(nullptr);
    DevTools().Reset();
    EXPECT_TRUE(stopSeen);
    EXPECT_TRUE(log.Saw("DownloadFile stopped, a stop request came: " + Url("/file.bin")))
        << log.lines.join('\n').toStdString();
    EXPECT_FALSE(log.Saw("DownloadFile OK")) << log.lines.join('\n').toStdString();
    EXPECT_EQ(ReadAll(target), "the user's own file");
    EXPECT_EQ(FilesIn(tmp.path()), QStringList{"raced"});
}

// A page may name any address: the file never grows past the limit, and a refused download leaves none.
TEST_F(Download, BodyPastTheLimitIsRefused)
{
    const qint64 limit = static_cast<qint64>(big.size()) - 1;
    struct Case {
        const char *name;
        std::string path;
    };
    const Case cases[] = {
        {"length_announced", "/file.bin"},
        {"length_unknown", "/stream"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString target = tmp.path() + "/" + c.name;
        log.lines.clear();
        DownloadFile(Url(c.path), target, limit);
        EXPECT_TRUE(log.Saw(QStringLiteral("DownloadFile: larger than %1 bytes: ").arg(limit) + Url(c.path)))
            << log.lines.join('\n').toStdString();
        EXPECT_TRUE(log.Saw("DownloadFile failed: " + Url(c.path)));
        EXPECT_FALSE(log.Saw("DownloadFile OK"));
        EXPECT_FALSE(QFileInfo::exists(target));
    }
    // At the limit exactly, the file is whole.
    DownloadFile(Url("/stream"), tmp.path() + "/whole", static_cast<qint64>(big.size()));
    EXPECT_EQ(ReadAll(tmp.path() + "/whole"), QByteArray::fromStdString(big));
}

TEST_F(Download, ForbiddenNameIsAnException)
{
    DownloadFile(Url("/empty"), "a<b", kDefaultDownloadMaxBytes);
    EXPECT_TRUE(log.Saw("DownloadFile exception: "));
}

TEST(SessionClose, WithoutConnectionStillCloses)
{
    ASSERT_FALSE(g_CDPConn.Channel);
    PageToolsWindow window;
    LogCapture log;
    SendTap tap;
    ResetRunOutcome();
    CloseBrowserAndExit();
    EXPECT_EQ(log.lines, QStringList({"Quit", "CloseBrowserAndExit - begin", "CloseBrowserAndExit - WS closed"}));
    EXPECT_TRUE(tap.sent.isEmpty());
    EXPECT_FALSE(OutputNotWritten());
    EXPECT_TRUE(PumpUntil([&] { return !window.other.empty(); }));
    EXPECT_EQ(window.other, std::vector<int>{WM_APP_CLOSE});

    // Captures still pending when the connection is gone will never come: each is an output not written.
    DevTools().Reset();
    g_PendingCaptures.push_back({PendingCapture::Pdf, 7, "/tmp/first.pdf", QString(), true, 0, {}});
    g_PendingCaptures.push_back({PendingCapture::Pdf, 8, "/tmp/second.pdf", QString(), false, 0, {}});
    log.lines.clear();
    CloseBrowserAndExit();
    for (const char *path : {"/tmp/first.pdf", "/tmp/second.pdf"}) {
        EXPECT_TRUE(log.Saw(QStringLiteral("CloseBrowserAndExit - the capture ") + path +
                            " was not written: no connection to the browser"))
            << log.lines.join('\n').toStdString();
    }
    EXPECT_TRUE(g_PendingCaptures.empty());
    EXPECT_TRUE(OutputNotWritten());
    DevTools().Reset();
    ResetRunOutcome();
}

TEST(SessionClose, DevToolsWindowNeedsALaunchedBrowser)
{
    for (const uint32_t pid : {0u, static_cast<uint32_t>(::getpid())}) {
        SCOPED_TRACE(pid);
        LogCapture log;
        g_ChromePid = pid;
        ShowDevTools(); // our own process has no window: nothing is typed anywhere
        EXPECT_EQ(log.lines, QStringList{"ShowDevTools(F12)"});
    }
    DevTools().Reset();
}

TEST(PdfTools, ViewerTargetChoice)
{
    const QString viewer = QString::fromLatin1(kPdfViewerOrigin) + "index.html";
    struct Case {
        const char *name;
        QString reply;
        QString want;
        bool notFoundLogged;
    };
    const Case cases[] = {
        {"first_viewer_frame",
         R"({"id":1,"result":{"targetInfos":[{"type":"page","url":")" + viewer +
             R"(","targetId":"P"},)"
             R"(7,{"type":"iframe","url":"chrome-extension://abcdefghijklmnopabcdefghijklmnop/x","targetId":"O"},)"
             R"({"type":"iframe","url":")" +
             viewer.toUpper() +
             R"(","targetId":"U"},)"
             R"({"type":"iframe","url":")" +
             viewer +
             R"(","targetId":"V1"},)"
             R"({"type":"iframe","url":")" +
             viewer + R"(","targetId":"V2"}]}})",
         "V1", false},
        {"empty_list", R"({"id":1,"result":{"targetInfos":[]}})", "", true},
        {"no_list", R"({"id":1,"result":{}})", "", false},
        {"timeout", R"({"error":"timeout"})", "", false},
        {"not_json", "garbage", "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        EXPECT_EQ(PdfViewerTargetOf(c.reply), c.want);
        EXPECT_EQ(log.lines.contains("FindPdfViewerTargetId: not found"), c.notFoundLogged);
    }
}

TEST(PdfTools, FileUrls)
{
    struct Case {
        const char *name;
        QString path;
        QString want;
    };
    const Case cases[] = {
        {"absolute_path", "/tmp/a b.pdf", "file:///tmp/a b.pdf"},
        {"windows_style", "C:\\docs\\report.pdf", "file:///C:/docs/report.pdf"},
        {"already_url", "file:///tmp\\a.pdf", "file:///tmp/a.pdf"},
        {"prefix_in_capitals", "FILE:///tmp/a.pdf", "file:///FILE:///tmp/a.pdf"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PdfFileUrl(c.path), c.want);
    }
}

TEST(PdfTools, AnswersBeforeAnyCommand)
{
    SendTap tap;
    struct Case {
        const char *name;
        QString answer;
        QString want;
    };
    const Case cases[] = {
        {"save_empty_path", SavePDFText(""), R"({"ok":false,"error":"empty path"})"},
        {"save_out_of_the_program_folder", SavePDFText("../../a.txt"),
         R"({"ok":false,"error":"the path ../../a.txt leads out of the program folder )" + AppDir() +
             R"x( (a relative path is taken from its out/)","path":"../../a.txt"})x"},
        {"open_empty_path", OpenPDF("", "S"), R"({"ok":false,"error":"empty path"})"},
        {"open_empty_session", OpenPDF("/a.pdf", ""), R"({"ok":false,"error":"empty sessionId"})"},
        {"open2_empty_path1", OpenPDF2("", "", ""), R"({"ok":false,"error":"empty path1"})"},
        {"open2_empty_path2", OpenPDF2("/a.pdf", "", ""), R"({"ok":false,"error":"empty path2"})"},
        {"totext_empty_session", PDFtoText("/a.pdf", "/a.txt", ""), R"({"ok":false,"error":"empty sessionId"})"},
        {"eval_empty_session", CDP_Eval("", "1", 100), R"({"ok":false,"error":"empty sessionId"})"},
        {"script_empty_session", GetPdfTextViaViewerController("", 100), R"({"ok":false,"error":"empty sessionId"})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.answer, c.want);
    }
    EXPECT_TRUE(tap.sent.isEmpty());
    // The refused text file is an output the run did not write.
    EXPECT_TRUE(OutputNotWritten());
    ResetRunOutcome();
}

} // namespace
