/*
 * Shared ground of the command-line tools: answers to help, version and wrong usage, number
 * parsing, writing to standard output and a progress line on standard error. Output text goes
 * through WriteAll, which raises ToolError when not all of it is written; PrintHelp turns that
 * into a message and false, while StdoutWriter lets it out of Add and Flush but not out of its
 * destructor.
 */
#include "tools/tool_cli.h"

#include "beside/file_io.h"
#include "quorvel_build/version.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kWritePiece = 64 * 1024;

// Divides by 1024 until the value is below it or TiB is reached: 1023 gives "1023 B", 1536 gives
// "1.5 KiB".
std::string Human(double bytes)
{
    const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
    return text;
}

} // namespace

std::string Reason(int error) { return std::strerror(error); }

// Takes a st_mode already known not to be a regular file's, which would get the last answer too. A
// link shows only in a mode from lstat, as stat follows it.
const char *KindOfOther(unsigned mode)
{
    if (S_ISDIR(mode)) {
        return "a folder";
    }
    if (S_ISLNK(mode)) {
        return "a symbolic link";
    }
    if (S_ISFIFO(mode)) {
        return "a named pipe";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "a device";
    }
    return "neither a file nor a folder";
}

// Must be called before anything else can change errno. Only errors that speak of the disk or a
// size limit are taken from it; any other value may be left from an unrelated call, so the
// exception's own text is used.
std::string WriteFailureReason(const std::exception &e)
{
    const int error = errno;
    if (error == ENOSPC || error == EDQUOT || error == EFBIG || error == EIO) {
        return Reason(error);
    }
    return e.what();
}

void WriteAll(int fd, std::string_view text, const std::string &what)
{
    if (int error = 0; WriteFull(fd, text.data(), text.size(), &error) != text.size()) {
        throw ToolError("cannot write to " + what + ": " + Reason(error));
    }
}

bool PrintVersion(const char *program)
{
    return PrintHelp(program, std::string(program) + " (Quorvel) " + kQuorvelVersion + "\n" + kQuorvelCopyright + "\n");
}

bool PrintHelp(const char *program, std::string_view text)
{
    try {
        WriteAll(STDOUT_FILENO, text, "standard output");
        return true;
    } catch (const ToolError &e) {
        std::fprintf(stderr, "%s: %s\n", program, e.what());
        return false;
    }
}

int UsageFailure(const char *program, const std::string &message)
{
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", program, message.c_str(), program);
    return 2;
}

std::string RefusedOption(char **argv)
{
    // For an unknown short option getopt_long leaves its letter in optopt; for an unknown long one
    // optopt is 0 and optind has moved past the word, so "--foo" is found at optind - 1.
    return optopt != 0 ? std::string("-") + static_cast<char>(optopt) : std::string(argv[optind - 1]);
}

// Returns -1 when the tool should go on, otherwise the exit status to end with. The first option
// decides: "-h -x" prints the help and never reaches -x. After -1, optind stands at the first
// operand, from which callers count theirs.
int TakeHelpAndVersion(int argc, char **argv, const char *program, std::string_view help)
{
    static const option kLong[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    // Silences getopt's own message, as UsageFailure prints one.
    opterr = 0;
    for (int c = 0; (c = getopt_long(argc, argv, "hV", kLong, nullptr)) != -1;) {
        if (c == 'h') {
            return PrintHelp(program, help) ? 0 : 1;
        }
        if (c == 'V') {
            return PrintVersion(program) ? 0 : 1;
        }
        return UsageFailure(program, "unknown option '" + RefusedOption(argv) + "'");
    }
    return -1;
}

StdoutWriter::~StdoutWriter()
{
    try {
        Flush();
    } catch (const ToolError &) {
        // the caller that cares has flushed and seen it already
    }
}

void StdoutWriter::Add(std::string_view text)
{
    pending_.append(text);
    // A threshold, not a cap: a longer text is gathered and written whole.
    if (pending_.size() >= kWritePiece) {
        Flush();
    }
}

void StdoutWriter::Flush()
{
    // Emptied before the write, so that after a failure the destructor's Flush does not send the
    // same text again.
    std::string pending;
    pending.swap(pending_);
    WriteAll(STDOUT_FILENO, pending, "standard output");
}

std::optional<long long> ParseNumber(std::string_view text, long long min, long long max)
{
    long long value = 0;
    const char *end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // from_chars stops at the first character it cannot use, so "80x" fails on ptr != end. "-0"
    // parses as 0 and would pass a minimum of 0, hence the check of the sign.
    if (text.empty() || ec != std::errc() || ptr != end || value < min || value > max ||
        (text.front() == '-' && min >= 0)) {
        return std::nullopt;
    }
    return value;
}

unsigned NewFileMode()
{
    // The mask can be read only by setting it, so it is put back at once; a mask of 022 gives
    // 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666u & ~static_cast<unsigned>(mask);
}

namespace {
constexpr std::chrono::milliseconds kRedrawEvery(200);
}

// The line is drawn on the first step of the work, however soon the work then ends, and redrawn from then on.
ProgressLine::ProgressLine(bool quiet)
    : enabled_(!quiet && ::isatty(STDERR_FILENO) == 1), start_(std::chrono::steady_clock::now()),
      lastDraw_(start_ - kRedrawEvery)
{}

ProgressLine::~ProgressLine() { Clear(); }

void ProgressLine::SetTotal(int64_t files, int64_t bytes)
{
    totalFiles_ = files;
    totalBytes_ = bytes;
}

void ProgressLine::Add(int64_t files, int64_t bytes)
{
    files_ += files;
    bytes_ += bytes;
    // The counts above are kept even when no line is shown.
    if (!enabled_) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - lastDraw_ >= kRedrawEvery) {
        lastDraw_ = now;
        Draw();
    }
}

void ProgressLine::Draw()
{
    // The speed is the average since construction, not the latest: 10 MiB after 4 seconds shows
    // "2.5 MiB/s".
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    std::string line = "\r";
    // A total of zero means not known, and its part is left out.
    if (totalFiles_ > 0) {
        line += std::to_string(files_) + "/" + std::to_string(totalFiles_) + " files, ";
    }
    line += Human(static_cast<double>(bytes_));
    if (totalBytes_ > 0) {
        line += " of " + Human(static_cast<double>(totalBytes_));
    }
    if (seconds > 0) {
        line += ", " + Human(static_cast<double>(bytes_) / seconds) + "/s";
    }
    // Erases to the end of the row, or a shorter line would leave the tail of a longer one.
    line += "\x1b[K";
    // A progress line that cannot be shown is no reason to stop the work.
    if (::write(STDERR_FILENO, line.data(), line.size()) > 0) {
        drawn_ = true;
    }
}

void ProgressLine::Clear()
{
    if (drawn_) {
        static const char kClear[] = "\r\x1b[K";
        // Stays true when the write fails, so a later Clear tries again.
        drawn_ = ::write(STDERR_FILENO, kClear, sizeof kClear - 1) < 0;
    }
}
