// The command-line conventions every tool and the program keep, as a user of tar, cat or openssl expects
// them: help on standard output with status 0, the one version of the build, "--" and "-", wrong command
// lines on standard error with status 2, missing and existing files, and a full standard output.
#include "archive/archive_file_system.h"
#include "archive/host/host_codepage.h"
#include "tests/tools/tool_run.h"

#include "quorvel_build/version.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using toolstest::ReadText;
using toolstest::RunTool;
using toolstest::ToolIo;
using toolstest::WriteText;

namespace {

// A case names the stream its text belongs on, and RunCases derives both checks from that: the
// needle must be found in the named stream and the other must be empty. None demands silence on
// both, as for a successful add.
enum class Stream { None, Out, Err };

// The test tables fill these fields by position, and a row may stop at the last one it needs
// because the trailing fields have defaults. A row that sets a later field has to spell out those
// before it: existing_output gives "" for stdinText and false for toFull in order to reach
// "exists.txt". A new field therefore belongs at the end, or the existing rows shift.
struct Case {
    const char *name;
    std::vector<std::string> args; // after the program; "@/" stands for the test folder
    int status;
    Stream text;                // which stream got the text; the other stays empty
    std::string needle = {};    // found in that stream
    std::string stdinText = {}; // given on standard input
    bool toFull = false;        // standard output is /dev/full
    std::string untouched = {}; // a file of the folder that must keep its content
};

// A folder with an archive (a.arc, password "pw"), one whose name starts with a dash, a source file and an
// output that exists already.
class ToolFolder
{
public:
    // The runners construct one of these for every case, so a case that adds to a.arc or
    // overwrites exists.txt cannot change what the next one finds.
    ToolFolder()
    {
        // The operand of the create and demo-site cases that are refused for a bad number or port,
        // so that the number is the one thing wrong with them.
        fs::create_directories(dir / "src");
        WriteText(dir / "src/f.txt", "stored text\n");
        WriteText(dir / "new.txt", "new text\n");
        WriteText(dir / "exists.txt", "keep me\n");
        // XDG_CONFIG_HOME points here during a run, which keeps the configuration of the user who
        // runs the tests out of the results.
        fs::create_directories(dir / "home");
        // The password has to match QV_PW in RunInFolder and the "pw" line that
        // password_from_stdin feeds in; change one and the cases that open the archive fail.
        TArchiveFileSystem arc(Utf8ToUtf16Lossless(dir / "a.arc"), kArcModeCreate, false, u"pw", {}, {}, arcNone, 4096,
                               8, -1);
        const std::string text = "stored text\n";
        // The leading backslash is part of what the list cases look for ("\\f.txt"), while the
        // extract cases name the same file plainly as f.txt.
        const int32_t h = arc.FileOpen(u"\\f.txt", kArcModeCreate);
        // The size is that of the string without its terminating zero: 12 bytes for "stored
        // text\n".
        arc.FileWrite(h, text.data(), static_cast<int32_t>(text.size()));
        arc.FileClose(h);
        // Copied after the stored file is closed, because the double-dash cases expect to find
        // f.txt in this archive as well.
        fs::copy_file(dir / "a.arc", dir / "-dash.arc");
    }
    // Turns the placeholder into the real folder: with the folder at /tmp/x, "@/a.arc" becomes
    // "/tmp/x/a.arc". Arguments without "@/", such as "-", "f.txt" or "-dash.arc", come back as
    // they are.
    std::string Expand(const std::string &arg) const
    {
        std::string out = arg;
        // The search resumes at the start of the text just inserted, so the loop relies on the
        // folder's own path containing no "@/".
        for (size_t at = out.find("@/"); at != std::string::npos; at = out.find("@/", at)) {
            out.replace(at, 2, dir.path() + "/");
        }
        return out;
    }
    // Its initializer runs before the constructor's body, which can therefore already create files
    // in it.
    testsupport::TempDir dir{"quorvel-tool-conventions"};
};

// `program` with `args` ("@/" expanded), run in `folder` with the tests' password and configuration
// folder, and `stdinText` (when not empty) on its standard input.
struct RunIn {
    // The program comes first and is taken as given; the arguments after it have "@/" expanded.
    std::vector<std::string> argv;
    ToolIo io;
};
// The result holds paths into `folder` and does not own it, so the folder has to outlive the run.
// Both runners keep it as a local of the same loop pass.
RunIn RunInFolder(const ToolFolder &folder, const std::string &program, const std::vector<std::string> &args,
                  const std::string &stdinText)
{
    RunIn run{{program}, {}};
    for (const auto &a : args) {
        run.argv.push_back(folder.Expand(a));
    }
    // The folder is also the working directory, which is how the bare name "-dash.arc" reaches the
    // archive there. With "@/" in front the argument would start with a slash and no longer test
    // the dash.
    run.io.dir = folder.dir.path();
    // "/" binds tighter than "+", so the path is joined first and the variable's name is put
    // before the result.
    run.io.env = {"QV_PW=pw", "XDG_CONFIG_HOME=" + folder.dir / "home"};
    // Empty text leaves stdinFile at its default, so a case cannot ask for an empty input file
    // this way. The cases for an empty secret or password send "\n" instead, a line with nothing
    // on it.
    if (!stdinText.empty()) {
        WriteText(folder.dir / "stdin", stdinText);
        run.io.stdinFile = folder.dir / "stdin";
    }
    return run;
}

// Runs each case in a fresh folder and checks the status, both streams and, where asked, one file.
// The checks are EXPECTs, so a failing case is reported under its name and the remaining ones
// still run.
void RunCases(const std::string &program, const std::vector<Case> &cases)
{
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ToolFolder folder;
        // Bound by value and not const, because the lines below may still change `io` before the
        // run.
        auto [argv, io] = RunInFolder(folder, program, c.args, c.stdinText);
        // On Linux every write to /dev/full fails with ENOSPC, which is where the cases get "No
        // space left on device". The tool has to notice the failed write and report it rather than
        // end with status 0.
        if (c.toFull) {
            io.stdoutFile = "/dev/full";
        }
        // Has to be read before the tool runs, as the later comparison is against this content.
        // The name is relative to the folder and needs no "@/".
        const std::string before = c.untouched.empty() ? "" : ReadText(folder.dir / c.untouched);
        const auto r = RunTool(argv, io);
        EXPECT_EQ(r.status, c.status) << r.err;
        // For Stream::None this picks standard error, but neither reference is used then.
        const std::string &got = c.text == Stream::Out ? r.out : r.err;
        const std::string &other = c.text == Stream::Out ? r.err : r.out;
        if (c.text != Stream::None) {
            EXPECT_NE(got.find(c.needle), std::string::npos) << "wanted \"" << c.needle << "\" in:\n" << got;
            EXPECT_EQ(other, "") << "the other stream";
        } else {
            // Joining the two streams checks in one step that both are empty, and a failure shows
            // whatever was printed.
            EXPECT_EQ(r.out + r.err, "");
        }
        if (!c.untouched.empty()) {
            EXPECT_EQ(ReadText(folder.dir / c.untouched), before) << c.untouched << " changed";
        }
    }
}

// The version and the copyright line, as GNU programs print them (help2man makes the pages' COPYRIGHT of it).
const std::string kVersion = std::string(" (Quorvel) ") + kQuorvelVersion + "\nCopyright (C) the Quorvel authors\n";

// Every failure of arcpack in this table ends with status 2, whether the command line is wrong or
// the work fails. The existing_output rows come as a pair: without -f the file must keep its
// content, with -f the same command succeeds silently.
TEST(ToolConventions, Arcpack)
{
    // In dash_archive_without_double_dash the name "-dash.arc" is read as a group of short
    // options, so the complaint is about "-d"; the row before it shows the same name accepted
    // after "--".
    RunCases(
        ARCPACK_EXE,
        {
            {"help", {"--help"}, 0, Stream::Out, "Usage: arcpack COMMAND"},
            {"help_short", {"-h"}, 0, Stream::Out, "Usage: arcpack COMMAND"},
            {"version", {"--version"}, 0, Stream::Out, "arcpack" + kVersion},
            {"option_with_equals", {"list", "@/a.arc", "--password=env:QV_PW"}, 0, Stream::Out, "\\f.txt"},
            {"options_before_the_command", {"-p", "env:QV_PW", "list", "@/a.arc"}, 0, Stream::Out, "\\f.txt"},
            {"double_dash_ends_options", {"list", "-p", "env:QV_PW", "--", "-dash.arc"}, 0, Stream::Out, "\\f.txt"},
            {"dash_archive_without_double_dash", {"list", "-dash.arc"}, 2, Stream::Err, "unknown option '-d'"},
            {"dash_is_standard_output",
             {"extract", "-p", "env:QV_PW", "@/a.arc", "f.txt", "-"},
             0,
             Stream::Out,
             "stored text"},
            {"dash_is_standard_input",
             {"add", "-p", "env:QV_PW", "@/a.arc", "-", "in.txt"},
             0,
             Stream::None,
             "",
             "from standard input"},
            {"dash_archive_refused", {"list", "-"}, 2, Stream::Err, "the archive must be a file"},
            {"unknown_option", {"list", "@/a.arc", "--bogus"}, 2, Stream::Err, "unknown option '--bogus'"},
            {"option_without_value", {"list", "@/a.arc", "--password"}, 2, Stream::Err, "needs a value"},
            {"no_command", {}, 2, Stream::Err, "no command given"},
            {"unknown_command", {"pack", "@/a.arc"}, 2, Stream::Err, "unknown command 'pack'"},
            {"operands_missing", {"extract", "@/a.arc"}, 2, Stream::Err, "extract takes ARCHIVE PATH DEST"},
            {"bad_number",
             {"create", "@/b.arc", "@/src", "--page-size", "abc"},
             2,
             Stream::Err,
             "--page-size takes a whole number"},
            {"missing_archive", {"list", "@/absent.arc"}, 2, Stream::Err, "No such file or directory"},
            {"missing_source",
             {"add", "-p", "env:QV_PW", "@/a.arc", "@/absent.txt", "x.txt"},
             2,
             Stream::Err,
             "cannot read"},
            {"missing_stored_file",
             {"extract", "-p", "env:QV_PW", "@/a.arc", "absent.txt", "@/out.txt"},
             2,
             Stream::Err,
             "there is no absent.txt in"},
            {"no_password_for_encrypted", {"list", "@/a.arc"}, 2, Stream::Err, "is encrypted: give its password"},
            {"wrong_password", {"list", "@/a.arc", "-p", "stdin"}, 2, Stream::Err, "wrong password", "nope\n"},
            {"password_from_stdin", {"list", "@/a.arc", "-p", "stdin"}, 0, Stream::Out, "\\f.txt", "pw\n"},
            {"existing_output",
             {"extract", "-p", "env:QV_PW", "@/a.arc", "f.txt", "@/exists.txt"},
             2,
             Stream::Err,
             "exists; give --force",
             "",
             false,
             "exists.txt"},
            {"existing_output_forced",
             {"extract", "-f", "-p", "env:QV_PW", "@/a.arc", "f.txt", "@/exists.txt"},
             0,
             Stream::None,
             ""},
            {"existing_append_output",
             {"append", "@/a.arc", "@/new.txt", "@/exists.txt"},
             2,
             Stream::Err,
             "exists; give --force",
             "",
             false,
             "exists.txt"},
            {"full_device_list",
             {"list", "-p", "env:QV_PW", "@/a.arc"},
             2,
             Stream::Err,
             "No space left on device",
             "",
             true},
            {"full_device_extract",
             {"extract", "-p", "env:QV_PW", "@/a.arc", "f.txt", "-"},
             2,
             Stream::Err,
             "No space left on device",
             "",
             true},
            {"full_device_help", {"--help"}, 2, Stream::Err, "No space left on device", "", true},
        });
}

// Unlike arcpack, arccat separates its failures: 2 for an unknown option or wrong operands, 1 when
// the work itself fails, such as a missing archive, a missing stored file or a full device. A
// password source it does not accept (-p pw) also counts as 1.
TEST(ToolConventions, Arccat)
{
    RunCases(ARCCAT_EXE,
             {
                 {"help", {"--help"}, 0, Stream::Out, "Usage: arccat"},
                 {"version", {"-V"}, 0, Stream::Out, "arccat" + kVersion},
                 {"option_with_equals", {"@/a.arc", "f.txt", "--password=env:QV_PW"}, 0, Stream::Out, "stored text"},
                 {"double_dash_ends_options",
                  {"-p", "env:QV_PW", "--", "-dash.arc", "f.txt"},
                  0,
                  Stream::Out,
                  "stored text"},
                 {"dash_archive_refused", {"-", "f.txt"}, 2, Stream::Err, "the archive must be a file"},
                 {"unknown_option", {"--bogus", "@/a.arc", "f.txt"}, 2, Stream::Err, "unknown option '--bogus'"},
                 {"operands_missing", {"@/a.arc"}, 2, Stream::Err, "give ARCHIVE and PATH"},
                 {"missing_archive", {"@/absent.arc", "f.txt"}, 1, Stream::Err, "No such file or directory"},
                 {"missing_stored_file",
                  {"-p", "env:QV_PW", "@/a.arc", "absent.txt"},
                  1,
                  Stream::Err,
                  "there is no absent.txt"},
                 {"empty_password", {"-p", "stdin", "@/a.arc", "f.txt"}, 1, Stream::Err, "is empty", "\n"},
                 {"unknown_password_source",
                  {"-p", "pw", "@/a.arc", "f.txt"},
                  1,
                  Stream::Err,
                  "never taken from the command"},
                 {"full_device",
                  {"-p", "env:QV_PW", "@/a.arc", "f.txt"},
                  1,
                  Stream::Err,
                  "No space left on device",
                  "",
                  true},
                 {"full_device_version", {"--version"}, 1, Stream::Err, "No space left on device", "", true},
             });
}

// The secret comes from standard input whether "-" is given, follows "--" or is left out. For
// these runs the needle is just a line end: the table checks that a line was printed, not what it
// holds. A wrong command line gives 2, an empty secret or a failed write 1.
TEST(ToolConventions, QuorvelProtect)
{
    RunCases(QUORVEL_PROTECT_EXE,
             {
                 {"help", {"--help"}, 0, Stream::Out, "Usage: quorvel-protect"},
                 {"version", {"--version"}, 0, Stream::Out, "quorvel-protect" + kVersion},
                 {"dash_is_standard_input", {"-"}, 0, Stream::Out, "\n", "sk-secret\n"},
                 {"double_dash_then_dash", {"--", "-"}, 0, Stream::Out, "\n", "sk-secret\n"},
                 {"no_operand", {}, 0, Stream::Out, "\n", "sk-secret\n"},
                 {"secret_as_argument_refused", {"sk-secret"}, 2, Stream::Err, "never from arguments"},
                 {"unknown_option", {"--bogus"}, 2, Stream::Err, "unknown option '--bogus'"},
                 {"empty_secret", {}, 1, Stream::Err, "the secret is empty", "\n"},
                 {"full_device", {}, 1, Stream::Err, "No space left on device", "sk-secret\n", true},
                 {"full_device_help", {"--help"}, 1, Stream::Err, "No space left on device", "", true},
             });
}

// These are command lines that end by themselves; serving is tested further down. In
// double_dash_ends_options "-h" must be taken as a folder's name, so the run fails with "no such
// folder: -h" and status 1 instead of printing the help. A bad port is a command line error with
// status 2, a missing folder is status 1.
TEST(ToolConventions, DemoSite)
{
    RunCases(DEMO_SITE_EXE,
             {
                 {"help", {"--help"}, 0, Stream::Out, "Usage: demo-site FOLDER PORT"},
                 {"version", {"--version"}, 0, Stream::Out, "demo-site" + kVersion},
                 {"double_dash_ends_options", {"--", "-h", "8080"}, 1, Stream::Err, "no such folder: -h"},
                 {"dash_is_no_folder", {"-", "8080"}, 1, Stream::Err, "no such folder: -"},
                 {"unknown_option", {"--bogus"}, 2, Stream::Err, "unknown option '--bogus'"},
                 {"port_not_a_number", {"@/src", "abc"}, 2, Stream::Err, "from 1 to 65535, not 'abc'"},
                 {"port_too_large", {"@/src", "99999"}, 2, Stream::Err, "not '99999'"},
                 {"port_zero", {"@/src", "0"}, 2, Stream::Err, "not '0'"},
                 {"port_with_tail", {"@/src", "80x"}, 2, Stream::Err, "not '80x'"},
                 {"operands_missing", {"@/src"}, 2, Stream::Err, "give FOLDER and PORT"},
                 {"missing_folder", {"@/absent", "8080"}, 1, Stream::Err, "no such folder"},
                 {"full_device_help", {"--help"}, 1, Stream::Err, "No space left on device", "", true},
             });
}

// A tool started with a standard stream closed (`<&-`, `>&-`, `2>&-`) has /dev/null there, opened the
// other way round (input for writing, outputs for reading): the first file it opens must not take the
// free number, or what it reads as its input or writes as its output or messages comes from or goes into
// that file (the archive, a key); and reading the closed input or writing the closed output fails as it
// does in cat ("Bad file descriptor"), never an empty input or output taken for success. A command that
// does not use the closed stream runs as usual.
struct ClosedCase {
    const char *name;
    std::vector<std::string> args; // after the program; "@/" stands for the test folder
    // Descriptor numbers: 0 for standard input, 1 for standard output, 2 for standard error.
    std::vector<int> closed;
    int status;
    std::string untouched = {}; // a file of the folder that must keep its bytes
    // Left empty, the read-back after the run is skipped.
    std::string stored = {};    // a file of a.arc that must then hold `storedText`
    std::string storedText = {};
    std::string stdinText = {}; // given on standard input, when it is open
    // An empty message is found in any text, so the cases that close descriptor 2 leave it out and
    // rest on the status and the untouched file.
    std::string message = {};   // what standard error must say, when it is open
};

// Works like RunCases with some streams closed, but makes no check on standard output. What
// matters here is the status, the message and whether the archive was damaged or filled with the
// wrong bytes.
void RunClosedCases(const std::string &program, const std::vector<ClosedCase> &cases)
{
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ToolFolder folder;
        auto [argv, io] = RunInFolder(folder, program, c.args, c.stdinText);
        io.closed = c.closed;
        // Mostly a.arc: if the archive took the free number 1 or 2, output or messages would be
        // written into it, and this comparison would show it.
        const std::string before = c.untouched.empty() ? "" : ReadText(folder.dir / c.untouched);
        const auto r = RunTool(argv, io);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        if (!c.untouched.empty()) {
            EXPECT_EQ(ReadText(folder.dir / c.untouched), before) << c.untouched << " changed";
        }
        // The stored file is read back by a second run with its streams open, so the check does
        // not depend on the condition under test. It uses arcpack whatever `program` is, and gives
        // the archive's full path because readIo sets no folder.
        if (!c.stored.empty()) {
            ToolIo readIo;
            readIo.env = {"QV_PW=pw"};
            const auto read =
                RunTool({ARCPACK_EXE, "extract", "-p", "env:QV_PW", folder.dir / "a.arc", c.stored, "-"}, readIo);
            EXPECT_EQ(read.status, 0) << read.err;
            // Compared with == inside EXPECT_TRUE so that a failure prints a size: the wrong
            // content could be the bytes of an archive, which EXPECT_EQ would dump into the log.
            EXPECT_TRUE(read.out == c.storedText) << c.stored << " holds " << read.out.size() << " other bytes";
        }
    }
}

// The cases rest on a POSIX rule: open returns the lowest free descriptor, so with 0 closed the
// first file a tool opens would become its standard input.
TEST(ToolConventions, ClosedStandardStreamsAreNoFiles)
{
    // add_from_a_file_with_stdin_closed and extract_to_a_file_with_stdout_closed do not need the
    // closed stream and must succeed. The first also reads in.txt back and expects "new text\n",
    // which would differ had another file's bytes been stored.
    RunClosedCases(ARCPACK_EXE,
                   {
                       {"add_from_closed_stdin",
                        {"add", "-p", "env:QV_PW", "@/a.arc", "-", "in.txt"},
                        {0},
                        2,
                        "a.arc",
                        "",
                        "",
                        "",
                        "standard input: Bad file descriptor"},
                       {"add_from_a_file_with_stdin_closed",
                        {"add", "-p", "env:QV_PW", "@/a.arc", "@/new.txt", "in.txt"},
                        {0},
                        0,
                        "",
                        "in.txt",
                        "new text\n"},
                       {"list_to_closed_stdout",
                        {"list", "-p", "env:QV_PW", "@/a.arc"},
                        {1},
                        2,
                        "a.arc",
                        "",
                        "",
                        "",
                        "standard output: Bad file descriptor"},
                       {"extract_to_closed_stdout",
                        {"extract", "-p", "env:QV_PW", "@/a.arc", "f.txt", "-"},
                        {1},
                        2,
                        "a.arc",
                        "",
                        "",
                        "",
                        "standard output: Bad file descriptor"},
                       {"extract_to_a_file_with_stdout_closed",
                        {"extract", "-p", "env:QV_PW", "@/a.arc", "f.txt", "@/out.txt"},
                        {1},
                        0,
                        "a.arc"},
                       {"message_to_closed_stderr",
                        {"extract", "-p", "env:QV_PW", "@/a.arc", "absent.txt", "@/out.txt"},
                        {2},
                        2,
                        "a.arc"},
                       {"all_closed", {"add", "-p", "env:QV_PW", "@/a.arc", "-", "in.txt"}, {0, 1, 2}, 2, "a.arc"},
                   });
    // The same failure that gives status 2 in arcpack gives 1 here, as in arccat's own table.
    RunClosedCases(ARCCAT_EXE,
                   {
                       {"to_closed_stdout",
                        {"-p", "env:QV_PW", "@/a.arc", "f.txt"},
                        {1},
                        1,
                        "a.arc",
                        "",
                        "",
                        "",
                        "standard output: Bad file descriptor"},
                       {"message_to_closed_stderr", {"-p", "env:QV_PW", "@/a.arc", "absent.txt"}, {2}, 1, "a.arc"},
                   });
    // from_closed_stdin checks the status alone; to_closed_stdout gives a real secret, so that the
    // write is the step that fails.
    RunClosedCases(QUORVEL_PROTECT_EXE,
                   {
                       {"from_closed_stdin", {}, {0}, 1},
                       {"to_closed_stdout",
                        {"-"},
                        {1},
                        1,
                        "",
                        "",
                        "",
                        "sk-secret\n",
                        "cannot write to standard output: Bad file descriptor"},
                   });
    // The help is used because it writes and then ends; a server with closed streams has its own
    // test below.
    RunClosedCases(DEMO_SITE_EXE,
                   {{"help_to_closed_stdout",
                     {"--help"},
                     {1},
                     1,
                     "",
                     "",
                     "",
                     "",
                     "cannot write to standard output: Bad file descriptor"}});
    // The program runs from a copy in a folder of its own, so anything it left beside itself would
    // not land in the build's folder.
    testsupport::TempDir home("quorvel-program-closed");
    const std::string exe = home / "quorvel";
    fs::copy_file(QUORVEL_EXE, exe);
    RunClosedCases(exe,
                   {{"version_to_closed_stdout",
                     {"--version"},
                     {1},
                     1,
                     "",
                     "",
                     "",
                     "",
                     "cannot write to standard output: Bad file descriptor"}});
}

bool AcceptsConnections(int port)
{
    const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port goes into the address in network byte order. The cast keeps 16 bits, so callers
    // must pass a number from 0 to 65535.
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool accepted = ::connect(sock, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    ::close(sock);
    return accepted;
}

// A socket listening on `port` as a server of the library demo-site uses sets it up (SO_REUSEADDR and
// SO_REUSEPORT), or as a plain one; -1 when it cannot.
int ListenOn(int port, bool sharing)
{
    const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // On Linux, sockets of the same user that all set SO_REUSEPORT may listen on one port
    // together. If both sides set it, bind by itself does not report the port as taken, which
    // makes this the harder of the two cases.
    if (sharing) {
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // listen is tried once bind has succeeded; if either fails the socket is closed here, so a
    // result of -1 leaves nothing for the caller to close.
    if (::bind(sock, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 || ::listen(sock, 8) != 0) {
        ::close(sock);
        return -1;
    }
    // The caller owns the descriptor and holds the port until it closes it.
    return sock;
}

// A server that runs on takes /dev/null for each closed stream, not its listening socket.
TEST(DemoSite, ServesWithItsStandardStreamsClosed)
{
    testsupport::TempDir dir("quorvel-demo-site");
    WriteText(dir / "index.html", "demo\n");
    // The port has to be chosen beforehand because demo-site takes it as an operand and refuses 0.
    const int port = testsupport::FreeLoopbackPort();
    ToolIo closedIo;
    closedIo.closed = {0, 1, 2};
    // Started in the background, since the test has to look into the process while it serves.
    toolstest::RunningTool site({DEMO_SITE_EXE, dir.path(), std::to_string(port)}, closedIo);
    // Waits for either outcome, so a server that fails to start ends the wait early instead of
    // using up the whole patience. The next check tells the two apart.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return AcceptsConnections(port) || site.Ended(); }, testsupport::kPatience,
                                       std::chrono::milliseconds(10)));
    ASSERT_FALSE(site.Ended()) << site.Wait().err;
    for (int fd = 0; fd <= 2; ++fd) {
        // On Linux these entries are symbolic links that name what each descriptor has open; for a
        // listening socket the link would read "socket:[...]" instead of /dev/null.
        const std::string link = "/proc/" + std::to_string(site.Pid()) + "/fd/" + std::to_string(fd);
        // With an error code, read_symlink returns an empty path instead of throwing when the
        // descriptor is not open, so the comparison fails with its number and the loop goes on to
        // the others.
        std::error_code error;
        EXPECT_EQ(fs::read_symlink(link, error).string(), "/dev/null") << "descriptor " << fd;
    }
    // The server does not end by itself, so the signal has to come before the wait.
    site.Signal(SIGTERM);
    site.Wait();
}

// demo-site on a port that is taken ends at once with status 1 and the system's reason, whoever holds
// the port: a server that lets others share it (another demo-site) or one that does not.
TEST(DemoSite, APortThatIsTakenIsRefusedWithTheReason)
{
    struct Taker {
        const char *name;
        bool sharing;
    };
    // The sharing case matters as much as the plain one: there demo-site could join the port and
    // split its connections with the other server instead of failing.
    const Taker kTakers[] = {{"taken_by_a_server_that_shares_ports", true}, {"taken_by_a_plain_server", false}};
    for (const auto &c : kTakers) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir("quorvel-demo-site");
        const int port = testsupport::FreeLoopbackPort();
        const int taken = ListenOn(port, c.sharing);
        ASSERT_GE(taken, 0);
        // Shows that the port is really being served before demo-site tries it, so the refusal
        // below has the intended cause.
        ASSERT_TRUE(AcceptsConnections(port));
        // The listener stays open until this run has returned; closed any earlier, the port would
        // be free and demo-site would start serving.
        const auto r = RunTool({DEMO_SITE_EXE, dir.path(), std::to_string(port)});
        ::close(taken);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("cannot listen on 127.0.0.1:" + std::to_string(port) + ": Address already in use"),
                  std::string::npos)
            << r.err;
    }
}

// The program answers its command line without starting: no window, no log, no files beside it.
TEST(ToolConventions, Program)
{
    // One copy of the program serves the whole table, while RunCases still makes a new working
    // folder per case. The listing at the end therefore covers all the runs together.
    testsupport::TempDir home("quorvel-program-cli");
    const std::string exe = home / "quorvel";
    fs::copy_file(QUORVEL_EXE, exe);
    // Both post cases that reach for an instance are valid command lines, so they end with 1 and
    // not 2. One looks for an instance without naming a folder, the other in "@/elsewhere", which
    // nothing creates. "--post" after "--" is an operand, hence "unexpected argument" and not a
    // missing value.
    RunCases(exe,
             {
                 {"help", {"--help"}, 0, Stream::Out, "Usage: quorvel [--home DIR] [--post MESSAGE]"},
                 {"version", {"--version"}, 0, Stream::Out, "quorvel" + kVersion},
                 {"unknown_option", {"--bogus"}, 2, Stream::Err, "unknown option '--bogus'"},
                 {"dash_refused", {"-"}, 2, Stream::Err, "unexpected argument '-'"},
                 {"double_dash_ends_options", {"--", "--post"}, 2, Stream::Err, "unexpected argument '--post'"},
                 {"post_without_value", {"--post"}, 2, Stream::Err, "needs a value"},
                 {"post_unknown_message",
                  {"--post", "bogus"},
                  2,
                  Stream::Err,
                  "option '--post' takes init-cdp or advance, not 'bogus'"},
                 {"post_with_no_instance", {"--post=advance"}, 1, Stream::Err, "quorvel: --post advance:"},
                 {"home_without_value", {"--home"}, 2, Stream::Err, "'--home' needs a value (a folder)"},
                 {"home_empty", {"--home="}, 2, Stream::Err, "option '--home' needs a folder"},
                 {"post_to_a_folder_without_instance",
                  {"--home", "@/elsewhere", "--post", "advance"},
                  1,
                  Stream::Err,
                  "/elsewhere/ (start one there"},
                 {"full_device_help", {"--help"}, 1, Stream::Err, "No space left on device", "", true},
             });
    std::vector<std::string> beside;
    // Not recursive, which is enough: a folder made beside the program would show up by its own
    // name.
    for (const auto &entry : fs::directory_iterator(home.path())) {
        beside.push_back(entry.path().filename().string());
    }
    // The list must be exactly the copied program. The iteration order is unspecified, but with
    // one expected entry it does not matter.
    EXPECT_EQ(beside, std::vector<std::string>{"quorvel"}) << "the program made files beside itself";
}

} // namespace
