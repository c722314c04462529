// Unattended runs of the program itself ([Browser] Quit=1, a command script, Debian's Chromium): every
// run ends by itself (or as the row ends it) with the exit status that tells how it went and a line on
// standard error that says why, no browser process outlives it, output/text.txt holds the old text whole
// or the new one whole, with the requests of the same page beside it, and nothing of the window's place
// is kept from a run nobody saw.
#include "cdp/browser_temp_folder.h"
#include "tests/shell/program_test_util.h"
#include "tests/shell/shell_test_util.h"
#include "tests/shell/test_browser.h"
#include "tests/support/loopback_http.h"
#include "tests/support/subprocess.h"

#include "tests/support/xvfb.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <iterator>
#include <mutex>
#include <ostream>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace shelltest;
using namespace std::chrono_literals;
using testsupport::TempDir;
using testsupport::WaitUntil;

namespace {

// The text of a page that shows `text` in a <pre> as the whole of its body.
std::string PrePage(const std::string &text) { return "<!doctype html><body><pre>" + text + "</pre></body>"; }

// `lines` numbered lines of 100 characters each, LF between them.
std::string ManyLines(int lines)
{
    std::string text;
    text.reserve(static_cast<size_t>(lines) * 101);
    for (int i = 0; i < lines; ++i) {
        if (i > 0)
            text += '\n';
        char head[16];
        std::snprintf(head, sizeof head, "%08d ", i);
        text += head;
        text += std::string(91, static_cast<char>('a' + i % 26));
    }
    return text;
}

// A page's text as output/text.txt holds it: UTF-8, every line end CR LF.
QByteArray AsCrLfText(const std::string &text) { return QByteArray::fromStdString(text).replace("\n", "\r\n"); }

const std::string kFirst = "first page\nits second line";
const std::string kSecond = "second page";
const std::string kOwnText = "the page's own text";
const std::string kBig = ManyLines(30 * 1024);   // about 3 MB of text: read in several parts
const std::string kLarge = ManyLines(10 * 1024); // about 1 MB: more than a full output/ can take
const QByteArray kOldText = QByteArray("the text of an earlier run\r\n").repeated(2048);
const QByteArray kOldGrid = "\xEF\xBB\xBFthe requests of an earlier run\r\n";

// The loopback site of the runs.
struct Site {
    testsupport::LoopbackHttpServer http;
    // An image that never comes keeps its page from ever finishing its load, until the site closes.
    std::mutex mutex;
    std::condition_variable closing;
    bool closed = false;
    bool done = false; // a page has taken its step as done (/done)

    Site()
    {
        const auto page = [this](const char *path, std::string body) {
            http.server().Get(path, [body = std::move(body)](const httplib::Request &, httplib::Response &res) {
                res.set_content(body, "text/html; charset=utf-8");
            });
        };
        page("/first", PrePage(kFirst));
        page("/second", PrePage(kSecond));
        page("/big", PrePage(kBig));
        page("/large", PrePage(kLarge));
        // A page that keeps its thread busy for longer than the program waits for an answer, from the
        // moment the program's last diagnostic line reaches its console: its text cannot be read in time.
        page("/slow",
             "<!doctype html><body><pre>slow page</pre><script>"
             "const log = console.log; console.log = function (...args) {"
             " if (String(args[0]).startsWith('[After LoadEnd] typeof window.external?.ShowDevTools'))"
             "  setTimeout(() => { const until = Date.now() + 8000; while (Date.now() < until) {} }, 0);"
             " return log.apply(this, args); };"
             "</script></body>");
        // A page whose own code would change what the program reads of it: its innerText and every
        // String.prototype.slice are forged. (A reading that the page could make go on without end is
        // shown by PageTest.PageTextOutOfThePagesReach, with a bound of its own.)
        page("/hostile",
             "<!doctype html><body><pre>" + kOwnText +
                 "</pre><script>"
                 "Object.defineProperty(HTMLElement.prototype, 'innerText', {configurable: true,"
                 " get() { return 'forged text'; }});"
                 "String.prototype.slice = function (from, to) { return 'forged part'; };"
                 "</script></body>");
        // A page whose thread stays busy for 15 s from its load event on: nothing the program asks of it
        // after the load is answered within a ReplyTimeout of 5 s.
        page("/busy",
             "<!doctype html><body><pre>busy page</pre><script>"
             "addEventListener('load', () => setTimeout(() => {"
             " const until = Date.now() + 15000; while (Date.now() < until) {} }, 0));"
             "</script></body>");
        page("/stalled", "<!doctype html><body><pre>stalled page</pre><img src=\"/never.png\"></body>");
        // Pages that end their own URL step before their load: one whose image comes once the program has
        // taken the step as done, and one whose image never comes.
        page("/done_early",
             "<!doctype html><body><pre>" + kSecond +
                 "</pre><script>window.excmd.stepDone().then(() => fetch('/done'));</script>"
                 "<img src=\"/after_done.png\"></body>");
        page("/done_never_loads",
             "<!doctype html><body><pre>" + kSecond +
                 "</pre><script>window.excmd.stepDone();</script><img src=\"/never.png\"></body>");
        http.server().Get("/done", [this](const httplib::Request &, httplib::Response &res) {
            {
                std::lock_guard lock(mutex);
                done = true;
            }
            closing.notify_all();
            res.set_content("ok", "text/plain");
        });
        http.server().Get("/after_done.png", [this](const httplib::Request &, httplib::Response &res) {
            std::unique_lock lock(mutex);
            closing.wait(lock, [this] { return closed || done; });
            res.status = 404;
        });
        http.server().Get("/never.png", [this](const httplib::Request &, httplib::Response &res) {
            std::unique_lock lock(mutex);
            closing.wait(lock, [this] { return closed; });
            res.status = 404;
        });
        // Servers a download may meet: one that takes the request and never answers, and one that feeds
        // its answer a byte a second for as long as the site is up.
        http.server().Get("/silent", [this](const httplib::Request &, httplib::Response &res) {
            std::unique_lock lock(mutex);
            closing.wait(lock, [this] { return closed; });
            res.status = 404;
        });
        // An error page: its body is not the file a download asks for.
        http.server().Get("/gone", [](const httplib::Request &, httplib::Response &res) {
            res.status = 404;
            res.set_content("not here", "text/html");
        });
        http.server().Get("/trickle", [this](const httplib::Request &, httplib::Response &res) {
            res.set_chunked_content_provider("text/html", [this](size_t, httplib::DataSink &sink) {
                std::unique_lock lock(mutex);
                if (closing.wait_for(lock, 1s, [this] { return closed; }))
                    return false;
                lock.unlock();
                return sink.write("x", 1);
            });
        });
        EXPECT_TRUE(http.Start());
    }
    ~Site()
    {
        {
            std::lock_guard lock(mutex);
            closed = true;
        }
        closing.notify_all();
        http.Stop();
    }
    // Nothing listens there: a connection to it is refused.
    int refusedPort = testsupport::FreeLoopbackPort();

    // cmd.txt with {first}, {second}, ... replaced by the pages' addresses, {refused} by one that refuses.
    QByteArray Script(std::string text) const
    {
        const std::string refused = "{refused}";
        for (size_t at; (at = text.find(refused)) != std::string::npos;)
            text.replace(at, refused.size(), "http://127.0.0.1:" + std::to_string(refusedPort) + "/");
        for (const char *name : {"first", "second", "big", "large", "slow", "busy", "stalled", "hostile", "silent",
                                 "trickle", "gone", "done_early", "done_never_loads"}) {
            const std::string tag = std::string("{") + name + "}";
            for (size_t at; (at = text.find(tag)) != std::string::npos;)
                text.replace(at, tag.size(), http.url(std::string("/") + name));
        }
        return QByteArray::fromStdString(text);
    }
};

// A small tmpfs over a folder for the life of the object: a full disk. Only its owner writes it, as the
// program asks of every folder of its own.
class SmallDisk
{
public:
    SmallDisk(const std::string &path, const char *size) : path_(path)
    {
        ::mkdir(path.c_str(), 0755);
        mounted_ = ::mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                           (std::string("size=") + size + ",mode=0755").c_str()) == 0;
    }
    // From now on nothing can be written to it, not even by root.
    bool MakeReadOnly()
    {
        return ::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0;
    }
    ~SmallDisk()
    {
        if (mounted_)
            ::umount2(path_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

private:
    std::string path_;
    bool mounted_ = false;
};

// A temporary file of the program's beside output/text.txt: a write of it is under way.
bool TextBeingWritten(const std::string &outputDir)
{
    return !QDir(Q(outputDir)).entryList({".text.txt.tmp-*"}, QDir::Files | QDir::Hidden).isEmpty();
}

// The files of the program's folder that a row changes before the run.
void MakeFifo(const std::string &path)
{
    ::unlink(path.c_str());
    ::mkfifo(path.c_str(), 0644);
}
void MakeFolder(const std::string &path)
{
    ::unlink(path.c_str());
    ::mkdir(path.c_str(), 0755);
}
void MakeLargerThan16MiB(const std::string &path) { WriteFile(path, QByteArray((16 << 20) + 1, ' ')); }

enum class Setup {
    Chromium,
    MissingBrowser,
    SilentBrowser,
    SilentBrowserDeafToTerm, // nor does it end when asked: it goes when the grace for its end is over
    LogFolderIsAFile,
    ReadOnlyConfigOnAScreen, // on an X server: the window is seen, so its place is saved at the close
    FullDisk,
    ReadOnlyOutput,
    FullLogDisk,
    NoDisplaySettings, // neither DISPLAY, WAYLAND_DISPLAY nor QT_QPA_PLATFORM
    StrippedProgram,   // `strip` (as packaging does) has cut the archive off the executable's end
    LongProfilePath,   // a profile whose path leaves no room there for the browser's socket
};
enum class Act {
    None,
    KillBrowser,
    KillRenderer,
    FreezeBrowser,
    SigTerm,
    SigInt,
    SigHup,
    SigTermOnceLocked,      // as soon as the program holds its folder: no window, no log yet
    SigIntOnceTheLogIsOpen, // as soon as the day's log exists: the window is being made
    KillProgram,
    KillDuringTextWrite
};
// Acts at chosen points of the start-up, before the browser is launched.
bool ActsDuringTheStart(Act act) { return act == Act::SigTermOnceLocked || act == Act::SigIntOnceTheLogIsOpen; }
enum class Text { Old, First, Second, Big, OldOrBig, Own };

struct Row {
    const char *name;
    Setup setup;
    const char *script;   // cmd.txt; {page} stands for that page's address
    const char *settings; // more lines of [Browser]
    Act act;
    const char *actAfter; // the log line that the act waits for (empty: the start of the program)
    int status;
    Text text;
    const char *wantLog;    // in the day's log (empty: nothing asked)
    const char *wantOutput; // in what the program wrote to standard error
    const char *notInLog;   // never in the day's log
    // Changes the program's folder after cmd.txt and include/ are written (none: nothing).
    void (*prepare)(const std::string &dir) = nullptr;
    // A file (under the program's folder) that the run makes, and how it begins (none: nothing asked).
    const char *wantFile = nullptr;
    const char *wantFileStart = "";
};

// The renderer processes of the browser the program launched (its page's among them).
std::vector<pid_t> Renderers(const TestBrowser &browser)
{
    std::vector<pid_t> renderers;
    if (const pid_t main = browser.Main())
        for (pid_t pid : testsupport::ProcessGroupMembers(main))
            if (testsupport::ReadProcFile("/proc/" + std::to_string(pid) + "/cmdline").find("--type=renderer") !=
                std::string::npos)
                renderers.push_back(pid);
    return renderers;
}

// A program in the program's folder that a page starts through the bridge: it marks that it ran.
void WriteMarkProgram(const std::string &dir)
{
    WriteFile(dir + "/mark.sh", "#!/bin/sh\necho ran > \"$1\"\n");
    ::chmod((dir + "/mark.sh").c_str(), 0755);
}
// The user's own file where a page downloads dl.html.
void WriteOwnDownloadTarget(const std::string &dir)
{
    ::mkdir((dir + "/out").c_str(), 0755);
    WriteFile(dir + "/out/dl.html", "the user's own file");
}
// A LoadEndJS script that ends the run.
void WriteQuittingLoadEnd(const std::string &dir)
{
    WriteFile(dir + "/include/quit.js", "window.external.Quit();\r\n");
}
// A LoadEndJS script that never settles.
void WriteHangingLoadEnd(const std::string &dir) { WriteFile(dir + "/include/hang.js", "new Promise(() => {});\r\n"); }

// One run of the table: ASSERTs end this row only.
void RunRow(const Row &row, const Site &site)
{
    // A "browser" that takes the switches (they stay on its command line) and never answers on its pipe.
    const bool silent = row.setup == Setup::SilentBrowser || row.setup == Setup::SilentBrowserDeafToTerm;
    TestBrowser browser(row.setup == Setup::SilentBrowserDeafToTerm
                            ? "exec sh -c 'trap \"\" TERM; sleep 600; exit 0' fake-browser \"$@\""
                            : silent ? "exec sh -c 'sleep 600; exit 0' fake-browser \"$@\""
                                     : "");
    // {patience} in the settings: as long as the test waits for anything (testsupport::kPatience).
    // {site} in the settings: the loopback site's address and port, where a database client waits for ever.
    const std::string siteUrl = site.http.url("/");
    const QByteArray settings =
        QByteArray(row.settings)
            .replace("{patience}", QByteArray::number(testsupport::kPatienceMs))
            .replace("{site}", QByteArray::fromStdString(siteUrl.substr(7, siteUrl.size() - 8)));
    if (row.setup == Setup::LongProfilePath)
        browser.profile = browser.dir / std::string(kBrowserTempPathMax, 'p');
    QByteArray config = browser.Config("Quit=1\r\n" + settings);
    Installed app(config);
    if (row.setup == Setup::MissingBrowser)
        WriteFile(app.dir / "config.ini",
                  config.replace(QByteArray::fromStdString(browser.wrapper),
                                 QByteArray::fromStdString(app.dir / "no-such-browser")));
    WriteFile(app.dir / "cmd.txt", site.Script(row.script));
    ::mkdir((app.dir / "include").c_str(), 0755);
    WriteFile(app.dir / "include/stamp.js", "document.title = 'stamped';\r\n");
    if (row.prepare)
        row.prepare(app.dir.path());
    const std::string output = app.dir / "output";
    std::unique_ptr<SmallDisk> disk;
    if (row.setup == Setup::FullDisk || row.setup == Setup::ReadOnlyOutput) {
        disk = std::make_unique<SmallDisk>(output, "256k");
        ASSERT_TRUE(disk->mounted()) << "mounting a tmpfs needs root: " << std::strerror(errno);
    } else {
        ::mkdir(output.c_str(), 0755);
    }
    WriteFile(output + "/text.txt", kOldText);
    WriteFile(output + "/network.tsv", kOldGrid);
    if (row.setup == Setup::ReadOnlyOutput) {
        ASSERT_TRUE(disk->MakeReadOnly()) << std::strerror(errno);
    }
    std::unique_ptr<SmallDisk> logDisk;
    if (row.setup == Setup::FullLogDisk) {
        // Two pages of room for the log, which a run fills many times over.
        logDisk = std::make_unique<SmallDisk>(app.dir / "log", "64k");
        ASSERT_TRUE(logDisk->mounted()) << "mounting a tmpfs needs root: " << std::strerror(errno);
        WriteFile(app.dir / "log/filler", QByteArray(56 * 1024, 'f'));
    }
    if (row.setup == Setup::LogFolderIsAFile)
        WriteFile(app.dir / "log", "not a folder");
    if (row.setup == Setup::ReadOnlyConfigOnAScreen) {
        ASSERT_EQ(::chmod((app.dir / "config.ini").c_str(), 0444), 0);
    }
    if (row.setup == Setup::StrippedProgram) {
        ASSERT_EQ(testsupport::RunToEnd({"strip", app.exe}, app.dir / "strip-output.txt"), 0)
            << ReadFile(app.dir / "strip-output.txt").toStdString();
    }

    // The screen outlives the environment's changes: their undoing first puts back the screen's DISPLAY,
    // which the screen's end then takes away, so that no later row reaches a display that is gone.
    testsupport::XvfbDisplay screen;
    ChildEnvironment env;
    // The run's temporary folder, which it leaves as it found it, however it ends.
    const TempDir runTemp("quorvel-run-tmp");
    env.Set("TMPDIR", runTemp.path().c_str());
    if (row.setup == Setup::ReadOnlyConfigOnAScreen) {
        std::string error;
        ASSERT_TRUE(screen.Start(&error)) << error;
        env.Set("QT_QPA_PLATFORM", "xcb");
        env.Set("DISPLAY", screen.display().c_str());
    } else if (row.setup == Setup::NoDisplaySettings) {
        env.Set("QT_QPA_PLATFORM", nullptr);
        env.Set("DISPLAY", nullptr);
        env.Set("WAYLAND_DISPLAY", nullptr);
    } else {
        env.Set("QT_QPA_PLATFORM", "offscreen");
    }
    testsupport::Subprocess program;
    std::string error;
    const std::string programOutput = app.dir / "program-output.txt";
    ASSERT_TRUE(program.Start({app.exe}, programOutput, &error)) << error;

    if (*row.actAfter) {
        ASSERT_TRUE(app.WaitForLog(QString::fromUtf8(site.Script(row.actAfter)))) << app.Log().toStdString();
    }
    if (row.setup == Setup::Chromium && row.act != Act::None && !ActsDuringTheStart(row.act)) {
        ASSERT_TRUE(WaitUntil([&] { return browser.Main() != 0; })) << "no browser was started";
        browser.NoteGroup();
    }
    if (silent) {
        // sh and its sleep, once sh has started it: the start now waits for an answer.
        ASSERT_TRUE(WaitUntil([&] { return browser.Main() != 0; })) << "it was never started";
        browser.NoteGroup();
        ASSERT_TRUE(WaitUntil([&] { return testsupport::ProcessGroupMembers(browser.Main()).size() == 2u; }));
    }
    switch (row.act) {
    case Act::None:
        break;
    case Act::KillBrowser:
        ::kill(browser.Main(), SIGKILL);
        break;
    case Act::KillRenderer: {
        // Only the page's renderer dies, as a crash would end it; the browser lives on.
        std::vector<pid_t> renderers;
        ASSERT_TRUE(WaitUntil([&] { return !(renderers = Renderers(browser)).empty(); })) << "no renderer runs";
        for (pid_t pid : renderers)
            ::kill(pid, SIGKILL);
        break;
    }
    case Act::FreezeBrowser:
        // Nothing more is asked of the browser: the program finds it stopped by itself.
        ::kill(browser.Main(), SIGSTOP);
        break;
    case Act::SigTerm:
        ::kill(program.pid(), SIGTERM);
        break;
    case Act::SigInt:
        ::kill(program.pid(), SIGINT);
        break;
    case Act::SigHup:
        ::kill(program.pid(), SIGHUP);
        break;
    case Act::SigTermOnceLocked:
        ASSERT_TRUE(
            WaitUntil([&] { return !ReadFile(app.dir / "quorvel.lock").isEmpty(); }, testsupport::kPatience, 1ms));
        ::kill(program.pid(), SIGTERM);
        break;
    case Act::SigIntOnceTheLogIsOpen:
        ASSERT_TRUE(WaitUntil(
            [&] {
                return QFileInfo::exists(
                    Q(app.dir / ("log/" + QDate::currentDate().toString("yyyyMMdd").toStdString() + ".txt")));
            },
            testsupport::kPatience, 1ms));
        ::kill(program.pid(), SIGINT);
        break;
    case Act::KillProgram:
        ::kill(program.pid(), SIGKILL);
        break;
    case Act::KillDuringTextWrite:
        ASSERT_TRUE(WaitUntil([&] { return TextBeingWritten(output); }, testsupport::kPatience, 1ms))
            << app.Log().toStdString();
        ::kill(program.pid(), SIGKILL);
        break;
    }

    int status = -1;
    EXPECT_TRUE(program.WaitExit(&status)) << "the program did not end";
    EXPECT_EQ(status, row.status) << app.Log().toStdString();
    EXPECT_TRUE(browser.AllGone()) << browser.Left().size() << " browser processes left";
    // The browser's single-instance socket and its folder (org.chromium.Chromium.XXXXXX) stay in its
    // profile, or in a folder of the run's that goes with the browser.
    const QStringList leftInTemp =
        QDir(Q(runTemp.path())).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    EXPECT_TRUE(leftInTemp.isEmpty()) << "left in the temporary folder: " << leftInTemp.join(", ").toStdString();
    const QByteArray text = ReadFile(output + "/text.txt");
    switch (row.text) {
    case Text::Old:
        EXPECT_EQ(text, kOldText);
        break;
    case Text::First:
        EXPECT_EQ(text, AsCrLfText(kFirst));
        break;
    case Text::Second:
        EXPECT_EQ(text, AsCrLfText(kSecond));
        break;
    case Text::Big:
        EXPECT_TRUE(text == AsCrLfText(kBig)) << text.size() << " bytes";
        break;
    case Text::OldOrBig:
        EXPECT_TRUE(text == kOldText || text == AsCrLfText(kBig)) << text.size() << " bytes";
        break;
    case Text::Own:
        EXPECT_TRUE(text == AsCrLfText(kOwnText)) << text.left(200).toStdString() << "... " << text.size() << " bytes";
        break;
    }
    const bool killed = row.act == Act::KillProgram || row.act == Act::KillDuringTextWrite;
    // The two files of one page go together: the requests of a page whose text was kept are kept too.
    if (!killed) {
        EXPECT_EQ(text == kOldText, ReadFile(output + "/network.tsv") == kOldGrid);
    }
    const QString log = app.Log();
    if (*row.wantLog) {
        EXPECT_TRUE(log.contains(QString::fromUtf8(row.wantLog))) << log.toStdString();
    }
    if (*row.notInLog) {
        EXPECT_FALSE(log.contains(QString::fromUtf8(row.notInLog))) << log.toStdString();
    }
    if (row.wantFile) {
        // A program that a page started may still be at work when the run has ended.
        const std::string path = app.dir / row.wantFile;
        EXPECT_TRUE(WaitUntil([&] { return !ReadFile(path).isEmpty(); })) << path << "\n" << log.toStdString();
        EXPECT_TRUE(ReadFile(path).startsWith(row.wantFileStart)) << ReadFile(path).left(100).toStdString();
    }
    const QString said = QString::fromUtf8(ReadFile(programOutput));
    // Standard error holds the program's own lines only: what Qt WebEngine and its processes print is
    // not among them.
    for (const QString &line : said.split(u'\n', Qt::SkipEmptyParts)) {
        EXPECT_TRUE(line.startsWith(QStringLiteral("quorvel: "))) << said.toStdString();
    }
    if (*row.wantOutput) {
        EXPECT_TRUE(said.contains(QString::fromUtf8(row.wantOutput))) << said.toStdString();
    }
    if (!killed) {
        EXPECT_FALSE(TextBeingWritten(output)) << "a temporary file was left";
        // A status other than 0 is explained in a line of the program's own; a stop request ends it by
        // the same signal.
        if (row.status == 3 || row.status == 4 || row.status == 5) {
            EXPECT_TRUE(said.contains(QStringLiteral("(exit status %1)\n").arg(row.status))) << said.toStdString();
        } else if (row.status > 128) {
            // However early the signal came, the program ends in order and says that the signal stopped it:
            // a start-up under way ends at its next step, not by the bound on a stop nobody took up.
            const QRegularExpression line(
                QStringLiteral("^quorvel: stopped by signal %1, SIG[A-Z]+ \\(exit status %2\\)$")
                    .arg(row.status - 128)
                    .arg(row.status),
                QRegularExpression::MultilineOption);
            EXPECT_TRUE(said.contains(line)) << said.toStdString();
            EXPECT_EQ(program.endSignal(), row.status - 128);
        }
        // Nothing of a window nobody saw is kept for the next start.
        if (row.setup != Setup::ReadOnlyConfigOnAScreen) {
            const QByteArray kept = ReadFile(app.dir / "config.ini");
            EXPECT_FALSE(kept.contains("[Position]")) << kept.toStdString();
        }
    }
    // The log is never left with a line cut off, whatever the disk has room for.
    const QByteArray logBytes =
        ReadFile(app.dir / ("log/" + QDate::currentDate().toString("yyyyMMdd").toStdString() + ".txt"));
    if (!logBytes.isEmpty()) {
        EXPECT_TRUE(logBytes.endsWith("\r\n")) << logBytes.right(200).toStdString();
    }

    // However it ended, the end of the list came at most once.
    EXPECT_LE(log.count("CloseBrowserAndExit - begin"), 1) << log.toStdString();
    program.Stop();
}

// The rows of the table. A row's short time limit is there to run out, on the step the row is about, and
// no page that must load comes under it: on a loaded machine a page takes seconds. So the page that runs
// past its limit is the script's first, or the pages come under a Timeout of {patience}.
std::vector<Row> Rows()
{
    const Row rows[] = {
        {"normal_run", Setup::Chromium, "{first}\r\ninclude stamp.js\r\n{second}\r\n", "", Act::None, "", 0,
         Text::Second, "CloseBrowserAndExit - WS closed", "", "Advance - Error"},
        // Without any display setting the program runs offscreen by itself.
        {"no_display_settings", Setup::NoDisplaySettings, "{first}\r\n", "", Act::None, "", 0, Text::First,
         "CloseBrowserAndExit - WS closed", "", ""},
        // On a screen the close saves the window's place, which a read-only config.ini refuses: the job
        // still ran.
        {"read_only_config", Setup::ReadOnlyConfigOnAScreen, "{first}\r\n", "", Act::None, "", 0, Text::First,
         "FormClose - Error ", "", ""},
        {"missing_browser", Setup::MissingBrowser, "{first}\r\n", "", Act::None, "", 3, Text::Old,
         "Chrome起動に失敗: No such file or directory", "Chrome起動に失敗: No such file or directory", ""},
        {"silent_browser", Setup::SilentBrowser, "{first}\r\n", "", Act::None, "", 3, Text::Old,
         "CDP待機タイムアウト（/json/versionに応答なし）", "CDP待機タイムアウト（/json/versionに応答なし）", ""},
        {"unusable_log_folder", Setup::LogFolderIsAFile, "{first}\r\n", "", Act::None, "", 3, Text::Old, "",
         "quorvel: the run could not start: Cannot create file", ""},
        // A command script that cannot be read is a run that cannot start.
        {"missing_script", Setup::Chromium, "{first}\r\n", "", Act::None, "", 3, Text::Old, "cmd.txt is missing",
         "cmd.txt is missing", "Advance - IN", [](const std::string &dir) { ::unlink((dir + "/cmd.txt").c_str()); }},
        {"script_is_a_fifo", Setup::Chromium, "{first}\r\n", "", Act::None, "", 3, Text::Old,
         "cmd.txt\": not a regular file", "cmd.txt\": not a regular file", "Advance - IN",
         [](const std::string &dir) { MakeFifo(dir + "/cmd.txt"); }},
        {"script_over_its_limit", Setup::Chromium, "{first}\r\n", "", Act::None, "", 3, Text::Old,
         "cmd.txt\": larger than", "cmd.txt\": larger than", "Advance - IN",
         [](const std::string &dir) { MakeLargerThan16MiB(dir + "/cmd.txt"); }},
        // A script without a step would be a run that did nothing and said 0.
        {"empty_script", Setup::Chromium, "", "", Act::None, "", 3, Text::Old, "cmd.txt holds no step",
         "quorvel: the run could not start: /", "Advance - IN"},
        {"comments_only_script", Setup::Chromium, "# first\r\n\r\n   \r\n#{first}\r\n", "", Act::None, "", 3, Text::Old,
         "cmd.txt holds no step (only blank lines and comments)", "cmd.txt holds no step", "Advance - IN"},
        {"throwing_step", Setup::Chromium, "{first}\r\nthrow new Error('boom')\r\n{second}\r\n", "", Act::None, "", 4,
         Text::First, "Advance - Error an earlier step failed (step 3 not run)",
         "quorvel: not every step ran: step 2: the JavaScript line threw Error: boom (exit status 4)", ""},
        // Whoever started the run reads what the line threw; the browser's whole answer is in the log.
        {"thrown_text_in_words", Setup::Chromium, "{first}\r\nthrow new Error('boom here')\r\n", "", Act::None, "", 4,
         Text::First, "Advance - Error JS exception: {\"id\":",
         "quorvel: not every step ran: step 2: the JavaScript line threw Error: boom here (exit status 4)", ""},
        {"never_settling_step", Setup::Chromium, "{first}\r\nnew Promise(() => {})\r\n{second}\r\n",
         "ReplyTimeout=3000\r\nTimeout={patience}\r\n", Act::None, "", 4, Text::First, "Advance - Error EvalJS timeout",
         "", ""},
        // Steps that did nothing fail; the page after them is not loaded.
        {"missing_include", Setup::Chromium, "{first}\r\ninclude missing.js\r\n{second}\r\n", "", Act::None, "", 4,
         Text::First, "missing.js\" is missing", "missing.js\" is missing", ""},
        {"include_is_a_folder", Setup::Chromium, "{first}\r\ninclude folder.js\r\n{second}\r\n", "", Act::None, "", 4,
         Text::First, "folder.js\": not a regular file", "folder.js\": not a regular file", "",
         [](const std::string &dir) { MakeFolder(dir + "/include/folder.js"); }},
        {"include_is_a_fifo", Setup::Chromium, "{first}\r\ninclude fifo.js\r\n{second}\r\n", "", Act::None, "", 4,
         Text::First, "fifo.js\": not a regular file", "fifo.js\": not a regular file", "",
         [](const std::string &dir) { MakeFifo(dir + "/include/fifo.js"); }},
        {"include_over_its_limit", Setup::Chromium, "{first}\r\ninclude big.js\r\n{second}\r\n", "", Act::None, "", 4,
         Text::First, "big.js\": larger than", "big.js\": larger than", "",
         [](const std::string &dir) { MakeLargerThan16MiB(dir + "/include/big.js"); }},
        {"step_cut_off_by_navigation", Setup::Chromium,
         "{first}\r\nlocation.href = '{second}'; new Promise(() => {})\r\n{first}\r\n", "", Act::None, "", 4,
         Text::First, "Advance - Error EvalJS: ", "step 2: the browser answered: ", ""},
        {"page_past_its_timeout", Setup::Chromium, "{stalled}\r\n{second}\r\n", "Timeout=2000\r\n", Act::None, "", 4,
         Text::Old, "Advance - Error the page did not finish loading within 2000 ms",
         "step 1: the page did not finish loading within 2000 ms", ""},
        // No Timeout: an unattended run waits for a page no longer than for any other answer.
        {"page_that_never_loads", Setup::Chromium, "{stalled}\r\n", "ReplyTimeout=5000\r\n", Act::None, "", 4,
         Text::Old, "Advance - Error the page did not finish loading within 5000 ms",
         "step 1: the page did not finish loading within 5000 ms", ""},
        {"refused_connection", Setup::Chromium, "{first}\r\n{refused}\r\n{second}\r\n", "", Act::None, "", 4,
         Text::First, "Advance - Error the page did not load: net::ERR_CONNECTION_REFUSED",
         "step 2: the page did not load: net::ERR_CONNECTION_REFUSED", ""},
        {"browser_killed", Setup::Chromium, "{first}\r\nsleep 600000\r\n{second}\r\n", "", Act::KillBrowser,
         "Advance - sleep=", 4, Text::First, "Advance - Error browser connection lost (step 3 not run)", "", ""},
        {"browser_frozen", Setup::Chromium, "{first}\r\nsleep 600000\r\n{second}\r\n", "", Act::FreezeBrowser,
         "Advance - sleep=", 4, Text::First, "CDP: the browser is stopped", "", ""},
        // Nothing waits for an answer while a page loads: the browser is looked at all the same.
        {"browser_frozen_while_a_page_loads", Setup::Chromium, "{first}\r\n{stalled}\r\n", "", Act::FreezeBrowser,
         "parentId= url={stalled}", 4, Text::First, "CDP: the browser is stopped", "", ""},
        // Its text arrives in parts, none near the size of the whole. The big page's rows show no time bound:
        // the run waits for the page as long as the test waits for the run, and no longer.
        {"large_page", Setup::Chromium, "{big}\r\n", "Timeout={patience}\r\n", Act::None, "", 0, Text::Big, "", "", ""},
        // What the page's own code does to its objects does not reach what the program reads.
        {"page_code_forging_its_text", Setup::Chromium, "{hostile}\r\n", "", Act::None, "", 0, Text::Own, "", "", ""},
        {"full_disk", Setup::FullDisk, "{large}\r\n", "", Act::None, "", 5, Text::Old, "No space left on device",
         "No space left on device", ""},
        // Each write that fails is said at once, and the run goes on without waiting out the step's hour.
        {"read_only_output", Setup::ReadOnlyOutput, "{first}\r\n{second}\r\n", "Timeout=3600000\r\n", Act::None, "", 5,
         Text::Old, "Read-only file system", "Read-only file system", ""},
        // A full log disk loses lines, each whole, and says so.
        {"full_log_disk", Setup::FullLogDisk, "{first}\r\n{second}\r\n", "", Act::None, "", 0, Text::Second, "",
         "cannot be written (No space left on device)", ""},
        {"killed_during_output_write", Setup::Chromium, "{big}\r\n", "Timeout={patience}\r\n", Act::KillDuringTextWrite,
         "", 128 + SIGKILL, Text::OldOrBig, "", "", ""},
        // A JavaScript step that awaits a bridge call: the call is answered while the step waits for it,
        // and the script goes on.
        {"step_awaits_set_global_var", Setup::Chromium,
         "{first}\r\nwindow.external.SetGlobalVar('a', 'b')\r\n"
         "window.external.GetGlobalVar('a').then(v => { if (v !== 'b') throw new Error('kept ' + v); })\r\n"
         "{second}\r\n",
         "ReplyTimeout=60000\r\n", Act::None, "", 0, Text::Second, "OnBindingCalled method = [GetGlobalVar]", "",
         "EvalJS timeout"},
        {"step_awaits_run_program", Setup::Chromium,
         "{first}\r\nwindow.external.RunProgram('mark.sh', 'ran.txt')\r\n{second}\r\n", "ReplyTimeout=60000\r\n",
         Act::None, "", 0, Text::Second, "OnBindingCalled method = [RunProgram]", "", "EvalJS timeout",
         WriteMarkProgram, "ran.txt", "ran"},
        // The last step: the capture is written before the program closes.
        {"step_awaits_save_to_pdf", Setup::Chromium, "{first}\r\nwindow.external.SaveToPDF('page.pdf')\r\n",
         "ReplyTimeout=60000\r\n", Act::None, "", 0, Text::First, "PDF saved: ", "", "EvalJS timeout", nullptr,
         "out/page.pdf", "%PDF"},
        // The browser lost while the close waits for the last capture (of a page long enough to take a while
        // to print): the capture the run asked for is missing, and the run says why.
        {"browser_killed_while_the_close_waits_for_a_capture", Setup::Chromium,
         "{big}\r\nwindow.external.SaveToPDF('page.pdf')\r\n", "Timeout={patience}\r\n", Act::KillBrowser,
         "CloseBrowserAndExit - waiting for a capture", 4, Text::Big,
         "was not written: browser connection lost before it came", "browser connection lost before the capture ",
         "PDF saved: "},
        // Two captures of a kind before the first's answer: both are written.
        {"two_captures_of_a_kind", Setup::Chromium,
         "{first}\r\nwindow.external.SaveToPDF('x.pdf'); window.external.SaveToPDF('y.pdf')\r\n",
         "ReplyTimeout=60000\r\n", Act::None, "", 0, Text::First, "PDF saved: ", "", "was not written", nullptr,
         "out/x.pdf", "%PDF"},
        // A stop request while the close waits for the last capture lets it come: the stop ends the run once
        // the capture is written.
        {"sigterm_while_the_close_waits_for_a_capture", Setup::Chromium,
         "{big}\r\nwindow.external.SaveToPDF('page.pdf')\r\n", "Timeout={patience}\r\n", Act::SigTerm,
         "CloseBrowserAndExit - waiting for a capture", 128 + SIGTERM, Text::Big, "PDF saved: ", "", "was not written",
         nullptr, "out/page.pdf", "%PDF"},
        // The renderer lost while the close waits for the last capture: the capture the run asked for is
        // missing, and the run says so.
        {"renderer_killed_while_the_close_waits_for_a_capture", Setup::Chromium,
         "{big}\r\nwindow.external.SaveToPDF('page.pdf')\r\n", "Timeout={patience}\r\n", Act::KillRenderer,
         "CloseBrowserAndExit - waiting for a capture", 5, Text::Big, "page.pdf", "page.pdf", "PDF saved: "},
        // The page goes away while the browser makes its capture: the browser answers with an error. The
        // page leaves as the capture begins (its print event), for a page that needs no server, and its
        // length keeps the capture going meanwhile: a short page that left for one of the site's once it
        // had asked stayed until its capture was made whenever the site was slow to answer.
        {"capture_answered_with_an_error", Setup::Chromium,
         "{big}\r\nwindow.onbeforeprint = () => { location.href = 'about:blank'; }; "
         "void window.external.SaveToPDF('page.pdf')\r\n",
         "", Act::None, "", 5, Text::Big, "PDF not saved: ", "PDF not saved: ", "PDF saved: "},
        // A download that is not written rejects the page's promise (which the step takes as it should) and
        // is an output not written; an error page does not replace the user's file.
        {"download_refused", Setup::Chromium,
         "{first}\r\nwindow.external.DownloadFile('{refused}', 'dl.html')"
         ".then(() => { throw new Error('resolved'); }, () => {})\r\n",
         "ReplyTimeout=60000\r\n", Act::None, "", 5, Text::First,
         "DownloadFile: InternetOpenUrl failed: ", "DownloadFile failed: ", "DownloadFile OK"},
        {"download_of_an_error_page", Setup::Chromium,
         "{first}\r\nwindow.external.DownloadFile('{gone}', 'dl.html').catch(() => {})\r\n", "ReplyTimeout=60000\r\n",
         Act::None, "", 5, Text::First, "DownloadFile: the server answered HTTP 404: ", "HTTP 404", "DownloadFile OK",
         WriteOwnDownloadTarget, "out/dl.html", "the user's own file"},
        // A page's Quit ends the run as its own choice: the steps it leaves are named, and the status stays 0.
        {"quit_with_steps_left", Setup::Chromium, "{first}\r\nwindow.external.Quit()\r\n{second}\r\nsleep 10\r\n", "",
         Act::None, "", 0, Text::First,
         "Quit - the page ended the run (Quit) with 2 of 4 steps not run: step 3 (http://",
         "quorvel: the page ended the run (Quit) with 2 of 4 steps not run: step 3 (http://", "Advance - Error"},
        // A Quit from LoadEndJS, before the page's text is read: that text is an output not written.
        {"quit_from_load_end_js", Setup::Chromium, "{first}\r\n{second}\r\n", "LoadEndJS=quit.js\r\n", Act::None, "", 5,
         Text::Old, "the page's text was not written: the program began to close",
         "1 of 2 steps not run: step 2 (http://", "", WriteQuittingLoadEnd},
        // The page's renderer killed while a step, a load or LoadEndJS waits for it: the crash ends the
        // wait, and the step fails as the page having crashed.
        {"renderer_killed_during_a_step", Setup::Chromium, "{first}\r\nnew Promise(() => {})\r\n{second}\r\n",
         "ReplyTimeout=60000\r\n", Act::KillRenderer, "Advance - CallJS=", 4, Text::First, "CDP - the page has crashed",
         "step 2: the page has crashed (exit status 4)", "EvalJS timeout"},
        {"renderer_killed_during_a_load", Setup::Chromium, "{first}\r\n{stalled}\r\n{second}\r\n", "Timeout=60000\r\n",
         Act::KillRenderer, "parentId= url={stalled}", 4, Text::First, "Advance - Error the page has crashed",
         "step 2: the page has crashed", "did not finish loading"},
        {"renderer_killed_during_load_end_js", Setup::Chromium, "{first}\r\n",
         "LoadEndJS=hang.js\r\nReplyTimeout=60000\r\n", Act::KillRenderer, "IncludeJS hang.js", 4, Text::Old,
         "Advance - Error the page has crashed", "step 1: the page has crashed", "EvalJS timeout", WriteHangingLoadEnd},
        // A page too busy to answer after its load: its output is not written, said at once, and the run
        // goes on rather than waiting out the step's Timeout.
        {"page_too_busy_for_its_text", Setup::Chromium, "{busy}\r\n", "ReplyTimeout=5000\r\nTimeout={patience}\r\n",
         Act::None, "", 5, Text::Old, "timeout: no reply to id=", "the browser gave no answer within 5000 ms",
         "did not finish loading"},
        {"snapshot_past_its_limit", Setup::Chromium, "{slow}\r\n", "ReplyTimeout=2000\r\nTimeout={patience}\r\n",
         Act::None, "", 5, Text::Old, "CaptureCurrentPageSnapshot Error: EvalJS timeout",
         "the page could not be read: the browser gave no answer within 2000 ms", ""},
        // A bridge call's own work (a download from a server that never ends its answer) holds nothing: the
        // step's wait for its reply, a lost browser and a stop request end it at once, and say so.
        {"download_past_the_steps_wait", Setup::Chromium,
         "{first}\r\nwindow.external.DownloadFile('{trickle}', 'dl.html')\r\n{second}\r\n",
         "ReplyTimeout=10000\r\nTimeout={patience}\r\n", Act::None, "", 4, Text::First,
         "DownloadFile stopped, the step's wait for its reply ran out: ",
         "step 2: the browser gave no answer within 10000 ms", ""},
        {"browser_killed_during_a_download", Setup::Chromium,
         "{first}\r\nwindow.external.DownloadFile('{silent}', 'dl.html')\r\n{second}\r\n", "ReplyTimeout=600000\r\n",
         Act::KillBrowser, "OnBindingCalled method = [DownloadFile]", 4, Text::First,
         "DownloadFile stopped, the browser was lost: ", "", "EvalJS timeout"},
        {"sigterm_during_a_download", Setup::Chromium,
         "{first}\r\nwindow.external.DownloadFile('{trickle}', 'dl.html')\r\n{second}\r\n", "ReplyTimeout=600000\r\n",
         Act::SigTerm, "OnBindingCalled method = [DownloadFile]", 128 + SIGTERM, Text::First,
         "DownloadFile stopped, a stop request came: ", "", "had not begun to close"},
        // Work a page started holds the run no longer than the step it runs in: a download that trickles in
        // during a pause ends with the pause.
        {"download_during_a_pause", Setup::Chromium,
         "{first}\r\nsetTimeout(() => window.external.DownloadFile('{trickle}', 'dl.html'), 300)\r\nsleep 3000\r\n"
         "{second}\r\n",
         "Timeout={patience}\r\n", Act::None, "", 5, Text::Second,
         "DownloadFile stopped, the pause of 3000 ms ended: ", "DownloadFile failed: ", ""},
        // A last page that ends its own step before its load: its text is written once it has loaded, or the
        // run says that it was not.
        {"step_done_before_the_last_load", Setup::Chromium, "{first}\r\n{done_early}\r\n", "", Act::None, "", 0,
         Text::Second, "Advance - the last page ended its step before its load; its text is waited for", "",
         "was not written"},
        {"step_done_before_a_load_that_never_comes", Setup::Chromium, "{done_never_loads}\r\n", "Timeout=3000\r\n",
         Act::None, "", 5, Text::Old, "the page's text was not written: the last page ended its step before its load",
         "the page's text was not written: the last page ended its step before its load", ""},
        // A stop request while a capture is on its way in the middle of the script: the close waits for it,
        // and the log says that a stop came, not that the browser was lost. The same while a page's step
        // waits for the captures of the page before it.
        {"sigterm_while_a_capture_is_on_its_way", Setup::Chromium,
         "{big}\r\nwindow.external.SaveToPDF('page.pdf')\r\nsleep 600000\r\n", "Timeout={patience}\r\n", Act::SigTerm,
         "Advance - sleep=", 128 + SIGTERM, Text::Big,
         "FormClose - a stop request came; the captures on their way are waited for first", "",
         "browser connection lost", nullptr, "out/page.pdf", "%PDF"},
        {"sigterm_while_a_page_waits_for_the_captures_before_it", Setup::Chromium,
         "{big}\r\nvoid window.external.SaveToPDF('page.pdf')\r\n{second}\r\n", "Timeout={patience}\r\n", Act::SigTerm,
         "Advance - waiting for the captures the page asked for before it goes", 128 + SIGTERM, Text::Big,
         "Advance - a stop request came; the page is not asked for", "", "browser connection lost", nullptr,
         "out/page.pdf", "%PDF"},
        // A page's dialogs wait for nobody either: each is dismissed as it opens, and the log keeps its text.
        {"alert_in_a_step", Setup::Chromium, "{first}\r\nalert('hello from the page')\r\n{second}\r\n",
         "ReplyTimeout=60000\r\n", Act::None, "", 0, Text::Second,
         "CDP - JavaScript dialog dismissed (alert), nobody is there to answer it: hello from the page", "",
         "EvalJS timeout"},
        {"confirm_in_a_step", Setup::Chromium,
         "{first}\r\nif (confirm('go on?')) throw new Error('confirmed')\r\n{second}\r\n", "ReplyTimeout=60000\r\n",
         Act::None, "", 0, Text::Second,
         "CDP - JavaScript dialog dismissed (confirm), nobody is there to answer it: go on?", "", "EvalJS timeout"},
        // A box that nobody could answer takes its default answer, and the log keeps its text. The check it
        // let run fails (no prompt file, no service): a run that nobody sees ends there, its status saying so.
        {"box_in_a_run_nobody_sees", Setup::Chromium,
         "{first}\r\nwindow.external.RiskCheckFile('', '', 'prompt1.txt')\r\n{second}\r\n", "ReplyTimeout=60000\r\n",
         Act::None, "", 4, Text::First,
         "Box not shown (nobody to answer it), answered Yes: リスクチェックを実行します。 / よろしいですか？",
         "step 2: the risk check failed: ", "Box shown: "},
        {"sigterm", Setup::Chromium, "{first}\r\nsleep 600000\r\n{second}\r\n", "", Act::SigTerm,
         "Advance - sleep=", 128 + SIGTERM, Text::First, "Signal 15 received", "", ""},
        {"sigint", Setup::Chromium, "{first}\r\nsleep 600000\r\n{second}\r\n", "", Act::SigInt,
         "Advance - sleep=", 128 + SIGINT, Text::First, "Signal 2 received", "", ""},
        // A hang-up (the terminal went away) closes everything as a stop request does.
        {"sighup", Setup::Chromium, "{first}\r\nsleep 600000\r\n{second}\r\n", "", Act::SigHup,
         "Advance - sleep=", 128 + SIGHUP, Text::First, "Signal 1 received", "", ""},
        // Stop requests at chosen points of the start-up: before any window exists, and while it is made.
        {"sigterm_before_the_window", Setup::Chromium, "{first}\r\n", "", Act::SigTermOnceLocked, "", 128 + SIGTERM,
         Text::Old, "", "", "CDP Ready"},
        {"sigint_while_the_window_is_made", Setup::Chromium, "{first}\r\n", "", Act::SigIntOnceTheLogIsOpen, "",
         128 + SIGINT, Text::Old, "", "", "CDP Ready"},
        // A step of the start-up that takes long (a database that never answers its client) ends the
        // start-up when it is over, in order.
        {"sigint_while_the_start_waits_for_the_database", Setup::Chromium, "{first}\r\n",
         "[database]\r\nHostName={site}\r\n", Act::SigIntOnceTheLogIsOpen, "", 128 + SIGINT, Text::Old,
         "the start-up is under way and ends at its next step", "", "CDP Ready"},
        // A stop request does not wait for the step's reply, which would come only after ten minutes.
        {"sigterm_while_a_step_waits", Setup::Chromium, "{first}\r\nnew Promise(() => {})\r\n",
         "ReplyTimeout=600000\r\n", Act::SigTerm, "Advance - CallJS=", 128 + SIGTERM, Text::First, "Signal 15 received",
         "", "EvalJS timeout"},
        // Nor for the first answer of a browser that never gives one. The browser is launched while the
        // program starts; the start waits for its answer once the archive is open.
        {"sigterm_while_the_start_waits", Setup::SilentBrowser, "{first}\r\n", "", Act::SigTerm,
         "Data archive opened: ", 128 + SIGTERM, Text::Old, "InitCDPOnce Error: the program is stopping", "",
         "CDP待機タイムアウト"},
        // Ending the browser of that start is the stop carried out, however long the browser takes to go:
        // the close follows it, not the bound on a stop that nobody took up.
        {"sigterm_while_the_start_waits_for_a_browser_slow_to_end", Setup::SilentBrowserDeafToTerm, "{first}\r\n", "",
         Act::SigTerm, "Data archive opened: ", 128 + SIGTERM, Text::Old, "InitCDPOnce Error: the program is stopping",
         "", "had not begun to close"},
        // The browser comes up while the window is still being made: a stop request then ends the run all
        // the same, with no session started and no browser left.
        {"sigterm_as_the_browser_starts", Setup::Chromium, "{first}\r\n", "", Act::SigTerm, "", 128 + SIGTERM,
         Text::Old, "", "", "CDP Ready"},
        // The job runs without the program's own pages, but whoever started it hears that they are
        // missing, and why.
        // The browser's socket cannot lie in a profile this deep: its temporary folder is one of the run's
        // own, gone with it.
        {"long_profile_path", Setup::LongProfilePath, "{first}\r\n{second}\r\n", "", Act::None, "", 0, Text::Second,
         "CloseBrowserAndExit - WS closed", "", ""},
        {"stripped_program", Setup::StrippedProgram, "{first}\r\n", "", Act::None, "", 0, Text::First,
         "the built-in pages are missing: no archive opens behind ",
         "quorvel: the built-in pages are missing: no archive opens behind ", "Data archive opened: "},
        {"wrong_archive_password", Setup::Chromium, "{first}\r\n", "[Archive]\r\nPassword=not-the-one\r\n", Act::None,
         "", 0, Text::First, "the built-in pages are missing: no archive opens behind ", "(wrong password for \"",
         "not-the-one"},
        {"program_killed", Setup::Chromium, "{first}\r\nsleep 600000\r\n", "", Act::KillProgram,
         "Advance - sleep=", 128 + SIGKILL, Text::First, "", "", ""},
    };
    return {std::begin(rows), std::end(rows)};
}

void PrintTo(const Row &row, std::ostream *out) { *out << row.name; }

} // namespace

// Each row is a test of its own (Rows/UnattendedRun.<test>/<row>), so that the test runner can spread
// the rows, each a whole run of the program, over several processes.
class UnattendedRun : public testing::TestWithParam<Row>
{};

TEST_P(UnattendedRun, EndsByItselfWithATruthfulStatusAndWholeOutputs)
{
    Site site;
    RunRow(GetParam(), site);
}

INSTANTIATE_TEST_SUITE_P(Rows, UnattendedRun, testing::ValuesIn(Rows()),
                         [](const testing::TestParamInfo<Row> &row) { return std::string(row.param.name); });

namespace {

// One run of the program to its end in `app`'s folder; its exit status.
int RunProgram(const Installed &app)
{
    ChildEnvironment env;
    env.Set("QT_QPA_PLATFORM", "offscreen");
    return RunToEnd({app.exe}, app.dir / "program-output.txt");
}

} // namespace

// A run killed while it wrote leaves its temporary files; the next start removes those, and only those:
// a file of a writer that still holds it, and a file that only looks alike, stay.
TEST(UnattendedRestart, RemovesTheTemporaryFilesOfAKilledRun)
{
    Site site;
    TestBrowser browser;
    Installed app(browser.Config("Quit=1\r\n"));
    WriteFile(app.dir / "cmd.txt", site.Script("{first}\r\n"));
    const std::string output = app.dir / "output";
    ::mkdir(output.c_str(), 0755);
    const std::string left[] = {output + "/.text.txt.tmp-0123456789abcdef",
                                output + "/.network.tsv.tmp-fedcba9876543210",
                                app.dir / ".config.ini.tmp-00112233445566aa"};
    for (const std::string &path : left)
        WriteFile(path, "half written");
    // A disclosure archive's unpack that was killed half way leaves its stage folder, entries and all.
    const std::string stage = output + "/.unpack-Ab12Cd";
    ::mkdir(stage.c_str(), 0700);
    ::mkdir((stage + "/sub").c_str(), 0700);
    WriteFile(stage + "/sub/entry.htm", "half unpacked");
    const std::string alike = output + "/.notes.tmp-draft";
    WriteFile(alike, "the user's own");
    const std::string held = output + "/.text.txt.tmp-aaaaaaaaaaaaaaaa";
    WriteFile(held, "being written");
    const int heldFd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(heldFd, 0);
    ASSERT_EQ(::flock(heldFd, LOCK_EX), 0);

    EXPECT_EQ(RunProgram(app), 0) << app.Log().toStdString();
    for (const std::string &path : left)
        EXPECT_FALSE(QFileInfo::exists(Q(path))) << path;
    EXPECT_FALSE(QFileInfo::exists(Q(stage)));
    EXPECT_TRUE(QFileInfo::exists(Q(alike)));
    EXPECT_TRUE(QFileInfo::exists(Q(held)));
    EXPECT_TRUE(app.Log().contains(QStringLiteral("Removed a temporary file left by an earlier run: ") +
                                   Q(output + "/.text.txt.tmp-0123456789abcdef")))
        << app.Log().toStdString();
    EXPECT_EQ(ReadFile(output + "/text.txt"), AsCrLfText(kFirst));
    ::close(heldFd);
}

// A page that reports its JavaScript step done (awaited, or left to run after the step's script has
// returned) ends no more than that step: the pause after it runs out by itself before the step after it
// begins.
TEST(UnattendedSteps, AStepDoneInsideAJavaScriptStepAdvancesOnce)
{
    struct Case {
        const char *name;
        const char *step;
    };
    const Case cases[] = {{"awaited", "window.excmd.stepDone()"}, {"not_awaited", "window.excmd.stepDone(); 1"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Site site;
        TestBrowser browser;
        Installed app(browser.Config("Quit=1\r\n"));
        WriteFile(app.dir / "cmd.txt",
                  site.Script(std::string("{first}\r\n") + c.step + "\r\nsleep 5000\r\n{second}\r\n"));
        EXPECT_EQ(RunProgram(app), 0) << app.Log().toStdString();
        const QString log = app.Log();
        const qsizetype pause = log.indexOf(QStringLiteral("Advance - sleep=5000"));
        ASSERT_GE(pause, 0) << log.toStdString();
        const qsizetype next = log.indexOf(QStringLiteral("Advance - IN"), pause);
        const qsizetype ranOut = log.indexOf(QStringLiteral("RunnerTimerTimer"), pause);
        ASSERT_GE(next, 0) << log.toStdString();
        EXPECT_TRUE(ranOut >= 0 && ranOut < next) << "the pause was cut short\n" << log.toStdString();
    }
}

// Captures a page asks for just before a URL step are of that page: the step waits for them before it
// asks for the next page, so each is written, and written before the next page is shown; the run ends 0.
TEST(UnattendedCaptures, CapturesAskedBeforeAPageAreOfThePageBefore)
{
    struct Case {
        const char *name;
        const char *step;                                         // between the two pages
        std::vector<std::pair<const char *, const char *>> files; // under out/, and how each begins
    };
    const Case cases[] = {
        {"four_pngs",
         "for (const n of [1, 2, 3, 4]) window.external.SaveToPNG('p' + n + '.png')",
         {{"p1.png", "\x89PNG"}, {"p2.png", "\x89PNG"}, {"p3.png", "\x89PNG"}, {"p4.png", "\x89PNG"}}},
        {"one_pdf", "window.external.SaveToPDF('a.pdf')", {{"a.pdf", "%PDF"}}},
        {"pdfs_and_pngs_not_awaited",
         "void window.external.SaveToPDF('b.pdf'); void window.external.SaveToPNG('b.png');"
         " void window.external.SaveToPDF('c.pdf')",
         {{"b.pdf", "%PDF"}, {"b.png", "\x89PNG"}, {"c.pdf", "%PDF"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Site site;
        TestBrowser browser;
        Installed app(browser.Config("Quit=1\r\n"));
        WriteFile(app.dir / "cmd.txt", site.Script(std::string("{first}\r\n") + c.step + "\r\n{second}\r\n"));
        EXPECT_EQ(RunProgram(app), 0) << app.Log().toStdString();
        const QString log = app.Log();
        const qsizetype shown =
            log.indexOf(QStringLiteral("parentId= url=") + QString::fromUtf8(site.Script("{second}")));
        ASSERT_GE(shown, 0) << log.toStdString();
        for (const auto &[name, start] : c.files) {
            const std::string path = app.dir / (std::string("out/") + name);
            EXPECT_TRUE(ReadFile(path).startsWith(start)) << name;
            const qsizetype saved = log.indexOf(QStringLiteral(" saved: ") + Q(path));
            EXPECT_TRUE(saved >= 0 && saved < shown) << name << " was not written before the next page\n"
                                                     << log.toStdString();
        }
        EXPECT_FALSE(log.contains(QStringLiteral(" not saved: "))) << log.toStdString();
        EXPECT_EQ(ReadFile(app.dir / "output/text.txt"), AsCrLfText(kSecond));
    }
}

// On a screen (no Quit) a box waits for its answer; a stop request meanwhile closes it and ends the run at
// once, in order, rather than leaving it to the bound on a stop nobody acted on.
TEST(ProgramBoxes, AStopRequestEndsTheRunWhileABoxWaits)
{
    Site site;
    TestBrowser browser;
    Installed app(browser.Config());
    WriteFile(app.dir / "cmd.txt", site.Script("{first}\r\nwindow.external.RiskCheckFile('', '', 'prompt1.txt')\r\n"));
    testsupport::XvfbDisplay screen;
    std::string error;
    ASSERT_TRUE(screen.Start(&error)) << error;
    ChildEnvironment env;
    env.Set("QT_QPA_PLATFORM", "xcb");
    env.Set("DISPLAY", screen.display().c_str());
    testsupport::Subprocess program;
    const std::string programOutput = app.dir / "program-output.txt";
    ASSERT_TRUE(program.Start({app.exe}, programOutput, &error)) << error;
    ASSERT_TRUE(app.WaitForLog(QStringLiteral("Box shown: リスクチェックを実行します。"))) << app.Log().toStdString();
    ASSERT_TRUE(WaitUntil([&] { return browser.Main() != 0; }));
    browser.NoteGroup();

    ::kill(program.pid(), SIGTERM);
    int status = -1;
    ASSERT_TRUE(program.WaitExit(&status)) << "the program did not end";
    EXPECT_EQ(status, 128 + SIGTERM) << app.Log().toStdString();
    EXPECT_EQ(program.endSignal(), SIGTERM);
    const QString said = QString::fromUtf8(ReadFile(programOutput));
    EXPECT_TRUE(said.contains(QStringLiteral("quorvel: stopped by signal 15, SIGTERM (exit status 143)\n")))
        << said.toStdString();
    EXPECT_FALSE(app.Log().contains(QStringLiteral("had not begun to close"))) << app.Log().toStdString();
    EXPECT_TRUE(browser.AllGone()) << browser.Left().size() << " browser processes left";
}

// Interactively (no Quit) the instance takes `quorvel --post advance` whatever it does with it: one that
// comes after the end of the script is logged, not dropped in silence.
TEST(ProgramPost, AnAdvanceAfterTheEndOfTheScriptIsLogged)
{
    Site site;
    TestBrowser browser;
    Installed app(browser.Config());
    // Once the pause has run out nothing is busy: whichever comes second of the pause's advance and the
    // posted one finds the script ended.
    WriteFile(app.dir / "cmd.txt", site.Script("{first}\r\nsleep 1\r\n"));
    ChildEnvironment env;
    env.Set("QT_QPA_PLATFORM", "offscreen");
    testsupport::Subprocess program;
    std::string error;
    ASSERT_TRUE(program.Start({app.exe}, app.dir / "program-output.txt", &error)) << error;
    ASSERT_TRUE(app.WaitForLog(QStringLiteral("RunnerTimerTimer"))) << app.Log().toStdString();

    EXPECT_EQ(RunToEnd({app.exe, "--post", "advance"}, app.dir / "post.txt"), 0)
        << ReadFile(app.dir / "post.txt").toStdString();
    EXPECT_TRUE(app.WaitForLog(QStringLiteral("Advance - the command list has ended (2 steps); nothing to run")))
        << app.Log().toStdString();
    program.Stop();
}

// A run that waits for `--post init-cdp` ([Browser] AutoStartCDP=0) starts without a step to run; the
// message finds nothing to do and ends it as a run that could not start, before any browser starts.
TEST(ProgramPost, AWaitingRunWithoutAStepEndsAtInitCDP)
{
    for (const bool missing : {true, false}) {
        SCOPED_TRACE(missing ? "missing_script" : "comments_only_script");
        // A "browser" that only notes that it was started.
        TempDir marks;
        const std::string started = marks / "started";
        TestBrowser browser("touch '" + started + "'");
        Installed app(browser.Config("Quit=1\r\n").replace("AutoStartCDP=1", "AutoStartCDP=0"));
        if (!missing)
            WriteFile(app.dir / "cmd.txt", "# nothing yet\r\n");
        ChildEnvironment env;
        env.Set("QT_QPA_PLATFORM", "offscreen");
        testsupport::Subprocess program;
        std::string error;
        ASSERT_TRUE(program.Start({app.exe}, app.dir / "program-output.txt", &error)) << error;
        ASSERT_TRUE(WaitUntil([&] { return QFileInfo::exists(Q(app.dir / "quorvel.sock")) || !program.Running(); }));
        ASSERT_TRUE(program.Running()) << ReadFile(app.dir / "program-output.txt").toStdString();
        EXPECT_EQ(RunToEnd({app.exe, "--post", "init-cdp"}, app.dir / "post.txt"), 0)
            << ReadFile(app.dir / "post.txt").toStdString();
        int status = -1;
        ASSERT_TRUE(program.WaitExit(&status));
        EXPECT_EQ(status, 3);
        const QString said = QString::fromUtf8(ReadFile(app.dir / "program-output.txt"));
        EXPECT_TRUE(said.contains(missing ? QStringLiteral("cmd.txt is missing (exit status 3)")
                                          : QStringLiteral("cmd.txt holds no step (only blank lines and comments)")))
            << said.toStdString();
        // The line of its wait and that line are all a failing run says: nothing of the libraries under it.
        const QStringList lines = said.trimmed().split(u'\n');
        ASSERT_EQ(lines.size(), 2) << said.toStdString();
        EXPECT_TRUE(lines[0].startsWith(QStringLiteral("quorvel: waiting for `"))) << said.toStdString();
        EXPECT_TRUE(lines[1].startsWith(QStringLiteral("quorvel: the run could not start: "))) << said.toStdString();
        EXPECT_FALSE(QFileInfo::exists(Q(started))) << "a browser was started";
    }
}

// Run as root, the program turns off both browsers' sandboxes (neither can start one under root) and says
// so in the log at the start, where whoever runs it from cron or a service finds it.
TEST(ProgramRoot, SaysThatTheBrowsersRunWithoutTheirSandbox)
{
    ASSERT_TRUE(testsupport::RunningAsRoot()) << "the line is written for root";
    TempDir marks;
    TestBrowser browser("touch '" + (marks / "started") + "'");
    Installed app(browser.Config("Quit=1\r\n"));
    WriteFile(app.dir / "cmd.txt", "# nothing to run\r\n");
    ChildEnvironment env;
    env.Set("QT_QPA_PLATFORM", "offscreen");
    EXPECT_EQ(RunToEnd({app.exe}, app.dir / "program-output.txt"), 3) << app.Log().toStdString();
    EXPECT_TRUE(app.Log().contains(QStringLiteral("Warning: running as root: both browsers run without their sandbox")))
        << app.Log().toStdString();
}
