// Unattended runs of the program itself ([Browser] Quit=1, a command script, Debian's Chromium): every
// run ends by itself (or as the row ends it) with the exit status that tells how it went, no browser
// process outlives it, and output/text.txt holds the old text whole or the new one whole.
#include "tests/shell/program_test_util.h"
#include "tests/shell/shell_test_util.h"
#include "tests/shell/test_browser.h"
#include "tests/support/loopback_http.h"
#include "tests/support/subprocess.h"

#include <QDir>

#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <iterator>
#include <mutex>
#include <ostream>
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
QByteArray AsTextFile(const std::string &text) { return QByteArray::fromStdString(text).replace("\n", "\r\n"); }

const std::string kFirst = "first page\nits second line";
const std::string kSecond = "second page";
const std::string kBig = ManyLines(80 * 1024);   // about 8 MB of text: read in many parts
const std::string kLarge = ManyLines(10 * 1024); // about 1 MB: more than a full output/ can take
const QByteArray kOldText = QByteArray("the text of an earlier run\r\n").repeated(2048);

// The loopback site of the runs.
struct Site {
    testsupport::LoopbackHttpServer http;
    // An image that never comes keeps its page from ever finishing its load, until the site closes.
    std::mutex mutex;
    std::condition_variable closing;
    bool closed = false;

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
        // A page whose text takes longer to compute than the program waits for an answer.
        page("/slow",
             "<!doctype html><body><pre>slow page</pre><script>"
             "Object.defineProperty(HTMLElement.prototype, 'innerText', {configurable: true, get() {"
             " const until = Date.now() + 8000; while (Date.now() < until) {} return 'late'; }});"
             "</script></body>");
        page("/stalled", "<!doctype html><body><pre>stalled page</pre><img src=\"/never.png\"></body>");
        http.server().Get("/never.png", [this](const httplib::Request &, httplib::Response &res) {
            std::unique_lock lock(mutex);
            closing.wait(lock, [this] { return closed; });
            res.status = 404;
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
    // cmd.txt with {first}, {second}, ... replaced by the pages' addresses.
    QByteArray Script(std::string text) const
    {
        for (const char *name : {"first", "second", "big", "large", "slow", "stalled"}) {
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

enum class Setup {
    Chromium,
    MissingBrowser,
    SilentBrowser,
    LogFolderIsAFile,
    ReadOnlyConfig,
    FullDisk,
    StrippedProgram, // `strip` (as packaging does) has cut the archive off the executable's end
};
enum class Act { None, KillBrowser, FreezeBrowser, SigTerm, SigInt, KillProgram, KillDuringTextWrite };
enum class Text { Old, First, Second, Big, OldOrBig };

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
};

// One run of the table: ASSERTs end this row only.
void RunRow(const Row &row, const Site &site)
{
    // A "browser" that takes the switches (they stay on its command line) and never answers on its pipe.
    TestBrowser browser(row.setup == Setup::SilentBrowser ? "exec sh -c 'sleep 600; exit 0' fake-browser \"$@\"" : "");
    QByteArray config = browser.Config("Quit=1\r\n" + QByteArray(row.settings));
    Installed app(config);
    if (row.setup == Setup::MissingBrowser)
        WriteFile(app.dir / "config.ini",
                  config.replace(QByteArray::fromStdString(browser.wrapper),
                                 QByteArray::fromStdString(app.dir / "no-such-browser")));
    WriteFile(app.dir / "cmd.txt", site.Script(row.script));
    const std::string output = app.dir / "output";
    std::unique_ptr<SmallDisk> disk;
    if (row.setup == Setup::FullDisk) {
        disk = std::make_unique<SmallDisk>(output, "256k");
        ASSERT_TRUE(disk->mounted()) << "mounting a tmpfs needs root: " << std::strerror(errno);
    } else {
        ::mkdir(output.c_str(), 0755);
    }
    WriteFile(output + "/text.txt", kOldText);
    if (row.setup == Setup::LogFolderIsAFile)
        WriteFile(app.dir / "log", "not a folder");
    if (row.setup == Setup::ReadOnlyConfig) {
        ASSERT_EQ(::chmod((app.dir / "config.ini").c_str(), 0444), 0);
    }
    if (row.setup == Setup::StrippedProgram) {
        ASSERT_EQ(testsupport::RunToEnd({"strip", app.exe}, app.dir / "strip-output.txt"), 0)
            << ReadFile(app.dir / "strip-output.txt").toStdString();
    }

    ChildEnvironment env;
    env.Set("QT_QPA_PLATFORM", "offscreen");
    testsupport::Subprocess program;
    std::string error;
    const std::string programOutput = app.dir / "program-output.txt";
    ASSERT_TRUE(program.Start({app.exe}, programOutput, &error)) << error;

    if (*row.actAfter) {
        ASSERT_TRUE(app.WaitForLog(QString::fromUtf8(site.Script(row.actAfter)))) << app.Log().toStdString();
    }
    if (row.setup == Setup::Chromium && row.act != Act::None) {
        ASSERT_TRUE(WaitUntil([&] { return browser.Main() != 0; })) << "no browser was started";
        browser.NoteGroup();
    }
    if (row.setup == Setup::SilentBrowser) {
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
    const QByteArray text = ReadFile(output + "/text.txt");
    switch (row.text) {
    case Text::Old:
        EXPECT_EQ(text, kOldText);
        break;
    case Text::First:
        EXPECT_EQ(text, AsTextFile(kFirst));
        break;
    case Text::Second:
        EXPECT_EQ(text, AsTextFile(kSecond));
        break;
    case Text::Big:
        EXPECT_TRUE(text == AsTextFile(kBig)) << text.size() << " bytes";
        break;
    case Text::OldOrBig:
        EXPECT_TRUE(text == kOldText || text == AsTextFile(kBig)) << text.size() << " bytes";
        break;
    }
    const QString log = app.Log();
    if (*row.wantLog) {
        EXPECT_TRUE(log.contains(QString::fromUtf8(row.wantLog))) << log.toStdString();
    }
    if (*row.notInLog) {
        EXPECT_FALSE(log.contains(QString::fromUtf8(row.notInLog))) << log.toStdString();
    }
    if (*row.wantOutput) {
        const QString said = QString::fromUtf8(ReadFile(programOutput));
        EXPECT_TRUE(said.contains(QString::fromUtf8(row.wantOutput))) << said.toStdString();
    }
    if (row.act != Act::KillProgram && row.act != Act::KillDuringTextWrite) {
        EXPECT_FALSE(TextBeingWritten(output)) << "a temporary file was left";
    }
    // However it ended, the end of the list came at most once.
    EXPECT_LE(log.count("CloseBrowserAndExit - begin"), 1) << log.toStdString();
    program.Stop();
}

// The rows of the table.
std::vector<Row> Rows()
{
    const Row rows[] = {
        {"normal_run", Setup::Chromium, "{first}\r\n{second}\r\n", "", Act::None, "", 0, Text::Second,
         "CloseBrowserAndExit - WS closed", "", "Advance - Error"},
        // The close cannot save the window position: the job still ran.
        {"read_only_config", Setup::ReadOnlyConfig, "{first}\r\n", "", Act::None, "", 0, Text::First,
         "FormClose - Error ", "", ""},
        {"missing_browser", Setup::MissingBrowser, "{first}\r\n", "", Act::None, "", 3, Text::Old,
         "Chrome起動に失敗: No such file or directory", "Chrome起動に失敗: No such file or directory", ""},
        {"silent_browser", Setup::SilentBrowser, "{first}\r\n", "", Act::None, "", 3, Text::Old,
         "CDP待機タイムアウト（/json/versionに応答なし）", "CDP待機タイムアウト（/json/versionに応答なし）", ""},
        {"unusable_log_folder", Setup::LogFolderIsAFile, "{first}\r\n", "", Act::None, "", 3, Text::Old, "",
         "TForm1 - Error Cannot create file", ""},
        {"throwing_step", Setup::Chromium, "{first}\r\nthrow new Error('boom')\r\n{second}\r\n", "", Act::None, "", 4,
         Text::First, "Advance - Error an earlier step failed (step 3 not run)", "", ""},
        {"never_settling_step", Setup::Chromium, "{first}\r\nnew Promise(() => {})\r\n{second}\r\n",
         "ReplyTimeout=3000\r\n", Act::None, "", 4, Text::First, "Advance - Error EvalJS timeout", "", ""},
        {"browser_killed", Setup::Chromium, "{first}\r\nsleep 600000\r\n{second}\r\n", "", Act::KillBrowser,
         "Advance - sleep=", 4, Text::First, "Advance - Error browser connection lost (step 3 not run)", "", ""},
        {"browser_frozen", Setup::Chromium, "{first}\r\nsleep 600000\r\n{second}\r\n", "", Act::FreezeBrowser,
         "Advance - sleep=", 4, Text::First, "CDP: the browser is stopped", "", ""},
        // Nothing waits for an answer while a page loads: the browser is looked at all the same.
        {"browser_frozen_while_a_page_loads", Setup::Chromium, "{first}\r\n{stalled}\r\n", "", Act::FreezeBrowser,
         "parentId= url={stalled}", 4, Text::First, "CDP: the browser is stopped", "", ""},
        // Its text arrives in parts, none near the size of the whole.
        {"large_page", Setup::Chromium, "{big}\r\n", "", Act::None, "", 0, Text::Big, "", "", ""},
        {"full_disk", Setup::FullDisk, "{large}\r\n", "", Act::None, "", 5, Text::Old, "No space left on device", "",
         ""},
        {"killed_during_output_write", Setup::Chromium, "{big}\r\n", "", Act::KillDuringTextWrite, "", 128 + SIGKILL,
         Text::OldOrBig, "", "", ""},
        {"snapshot_past_its_limit", Setup::Chromium, "{slow}\r\n", "ReplyTimeout=2000\r\n", Act::None, "", 5, Text::Old,
         "CaptureCurrentPageSnapshot Error: EvalJS timeout", "", ""},
        {"sigterm", Setup::Chromium, "{first}\r\nsleep 600000\r\n{second}\r\n", "", Act::SigTerm,
         "Advance - sleep=", 128 + SIGTERM, Text::First, "Signal 15 received", "", ""},
        {"sigint", Setup::Chromium, "{first}\r\nsleep 600000\r\n{second}\r\n", "", Act::SigInt,
         "Advance - sleep=", 128 + SIGINT, Text::First, "Signal 2 received", "", ""},
        // A stop request does not wait for the step's reply, which would come only after ten minutes.
        {"sigterm_while_a_step_waits", Setup::Chromium, "{first}\r\nnew Promise(() => {})\r\n",
         "ReplyTimeout=600000\r\n", Act::SigTerm, "Advance - CallJS=", 128 + SIGTERM, Text::First, "Signal 15 received",
         "", "EvalJS timeout"},
        // Nor for the first answer of a browser that never gives one. The browser is launched while the
        // program starts; the start waits for its answer once the archive is open.
        {"sigterm_while_the_start_waits", Setup::SilentBrowser, "{first}\r\n", "", Act::SigTerm,
         "Data archive opened: ", 128 + SIGTERM, Text::Old, "InitCDPOnce Error: the program is stopping", "",
         "CDP待機タイムアウト"},
        // The browser comes up while the window is still being made: a stop request then ends the run all
        // the same, with no session started and no browser left.
        {"sigterm_as_the_browser_starts", Setup::Chromium, "{first}\r\n", "", Act::SigTerm, "", 128 + SIGTERM,
         Text::Old, "", "", "CDP Ready"},
        // The job runs without the program's own pages, but whoever started it hears that they are
        // missing, and why.
        {"stripped_program", Setup::StrippedProgram, "{first}\r\n", "", Act::None, "", 0, Text::First,
         "the built-in pages are missing: no archive opens behind ",
         "quorvel: the built-in pages are missing: no archive opens behind ", "Data archive opened: "},
        {"wrong_archive_password", Setup::Chromium, "{first}\r\n", "[Archive]\r\nPassword=not-the-one\r\n", Act::None,
         "", 0, Text::First, "the built-in pages are missing: no archive opens behind ", "invalid password specified",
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
