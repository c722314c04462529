// arccat: prints one stored file of an archive (also one appended behind an executable) to standard
// output, as cat does; `arccat --help` says how. Exit status 0, 1 when it failed, 2 for a wrong command
// line.

#include "archive/archive_file_system.h"
#include "archive/host/host_codepage.h"
#include "archive/streams/arc_file_stream.h"
#include "archive/whole_archive.h"
#include "beside/standard_descriptors.h"
#include "tools/arc_tool_open.h"
#include "tools/arc_tool_paths.h"
#include "tools/arc_tool_secret.h"
#include "tools/arc_tool_streams.h"
#include "tools/tool_cli.h"

#include <getopt.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A raw string, so the backslashes and quotes below are printed as typed; a closing parenthesis
// directly followed by a double quote would end it early.
constexpr char kHelp[] = R"(Usage: arccat [OPTION]... ARCHIVE PATH
Writes the file stored as PATH in ARCHIVE (also an archive behind an executable) to standard output.

Options:
  -p, --password=SRC       the archive's password
      --file-password=SRC  the file's own password
  -h, --help               show this help and exit
  -V, --version            show the version and exit

SRC is env:NAME (a variable), file:PATH (the file's first line) or stdin (a line of standard input,
read without echo on a terminal); a password never comes from the command line, and an empty one is
refused. Only the first half of a password's characters key an archive (arcpack --help says more).
PATH takes "/" or "\" between folders, and the \xHH form that arcpack list shows for bytes
that are not UTF-8.

Exit status: 0 written whole; 1 failed, or the archive is cut short (its part chain ends before pages
it holds in use; what lies there cannot be read); 2 the command line was wrong.
)";

// Kept apart from ToolError so that main can answer a wrong command line differently from a
// failure; its handler there must stay ahead of the general one, which would catch it too.
class UsageError : public ToolError
{
public:
    using ToolError::ToolError;
};

// Without a source nothing is read and the result is empty. ReadSecret raises on an empty secret,
// so Cat can take an empty string to mean that no password was given.
std::u16string Secret(const std::string &source, const std::string &what)
{
    return source.empty() ? std::u16string{} : Utf8ToUtf16(ReadSecret(source, what));
}

// Returns only when the file was written and the archive is not cut short; every other outcome is
// an exception that main turns into a message and an exit status.
int Cat(const std::string &archive, const std::string &typed, const std::u16string &password,
        const std::u16string &filePassword)
{
    if (archive == "-") {
        throw UsageError("the archive must be a file (\"-\" is not: an archive is read in place)");
    }
    const std::unique_ptr<TArchiveFileSystem> arc = OpenToolArchive(archive, false, password);
    const std::u16string path = FindStoredPath(*arc, typed);
    // FileExists also answers for folders, so this question comes first; otherwise a folder would
    // pass the next check and go on to be exported.
    if (arc->DirectoryExists(path)) {
        throw ToolError(typed + " is a folder in " + archive + "; give the path of a file");
    }
    if (!arc->FileExists(path)) {
        throw ToolError("there is no " + typed + " in " + archive + " (arcpack list shows what it holds)");
    }
    // A chain that ends before pages in use is said whatever the file: what it holds may lie past the end.
    const std::string cutShort = CutShortNote(*arc, archive);
    // Made after the path checks, so a mistyped path puts nothing on standard output. A failure
    // during the copy can still leave part of the file there, and only the exit status tells.
    OutputFdStream out(STDOUT_FILENO, "standard output");
    try {
        if (filePassword.empty()) {
            arc->ExportToStream(path, out);
        } else {
            TArcFileStream stream(arc.get(), path, 0, filePassword, {}, {}, arcNone);
            stream.SaveToStream(out);
        }
    } catch (const ToolError &e) {
        // The output stream's own errors already name standard output, so they are passed on
        // without the "cannot read" that blames the stored file.
        throw ToolError(cutShort.empty() ? e.what() : std::string(e.what()) + "; " + cutShort);
    } catch (const Exception &e) {
        std::string reason = "cannot read " + typed + ": " + e.what();
        // For a file with its own password the engine's message gives way to advice on the option;
        // the note that the given one is wrong is added only when there was one.
        if (arc->IsFileEncrypted(path)) {
            reason = "cannot read " + typed + ": it has its own password; give it with --file-password SRC" +
                (filePassword.empty() ? "" : " (the one given is wrong)");
        }
        throw ToolError(cutShort.empty() ? reason : reason + "; " + cutShort);
    }
    // The copy succeeded, yet the status must still be 1 for an archive that is cut short; the
    // bytes already written stay written.
    if (!cutShort.empty()) {
        throw ToolError(cutShort);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // Before anything is opened: a closed standard stream must not become the first file's number.
    if (!OpenStandardDescriptors())
        return 1;
    // Starts above every character value, so the long option cannot be mistaken for a short one in
    // the switch.
    enum { kFilePassword = 256 };
    static const option kLong[] = {
        {"password", required_argument, nullptr, 'p'},
        {"file-password", required_argument, nullptr, kFilePassword},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    // Only the sources are kept during parsing. The secrets are read once the operand count is
    // right, so --help or a wrong command line never waits for a password.
    std::string passwordSource;
    std::string filePasswordSource;
    try {
        // Silences getopt's own messages; the leading colon in the option string makes a missing
        // value come back as ':' instead of '?', so each gets its own text.
        opterr = 0;
        int c = 0;
        while ((c = getopt_long(argc, argv, ":p:hV", kLong, nullptr)) != -1) {
            switch (c) {
            case 'p':
                passwordSource = optarg;
                break;
            case kFilePassword:
                filePasswordSource = optarg;
                break;
            case 'h':
                return PrintHelp("arccat", kHelp) ? 0 : 1;
            case 'V':
                return PrintVersion("arccat") ? 0 : 1;
            case ':':
                // getopt has already stepped past the option: for "arccat -p" optind is 2 and
                // argv[1] is "-p".
                throw UsageError(std::string("option '") + argv[optind - 1] + "' needs a value");
            default:
                throw UsageError("unknown option '" + RefusedOption(argv) + "'");
            }
        }
        if (argc - optind != 2) {
            throw UsageError("give ARCHIVE and PATH (" + std::to_string(argc - optind) + " operands given)");
        }
        // Both may come from stdin: the archive password is the first line, the file password the second.
        const std::u16string password = Secret(passwordSource, "archive password");
        // A statement of its own, after the archive password: as arguments of one call the two
        // reads could run in either order and swap the lines of standard input.
        const std::u16string filePassword = Secret(filePasswordSource, "file password");
        return Cat(argv[optind], argv[optind + 1], password, filePassword);
    } catch (const UsageError &e) {
        return UsageFailure("arccat", e.what());
    } catch (const std::exception &e) {
        // Standard error may fail as well; an exception leaving main would end the process by
        // terminate instead of with status 1.
        try {
            WriteAll(STDERR_FILENO, std::string("arccat: ") + e.what() + "\n", "standard error");
        } catch (const ToolError &) {}
        return 1;
    }
}
