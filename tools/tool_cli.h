#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

// What the project's command-line tools share, Qt-free so that the archive tools link it alone: the
// version line, checked writes to standard output, strict numbers, and a progress line on a terminal
// (files written beside their final name: tool_beside_file.h). One thread.

// A failure the tool reports as "<tool>: <message>".
class ToolError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// "<program> (Quorvel) <version>" on standard output; false, with "<program>: cannot write ..." on
// standard error, when it could not be written whole.
bool PrintVersion(const char *program);
// The help text on standard output; false as above.
bool PrintHelp(const char *program, std::string_view text);

// A wrong command line: "<program>: <message>" and where help is, on standard error; returns 2.
int UsageFailure(const char *program, const std::string &message);
// The option that getopt_long just refused, as it was typed ("-x" or "--name").
std::string RefusedOption(char **argv);
// The options of a tool that takes no others than --help and --version: -1 to go on with the operands
// from optind, else the status to exit with (0 after the help or the version, 1 when it could not be
// written, 2 after a wrong option).
int TakeHelpAndVersion(int argc, char **argv, const char *program, std::string_view help);

// Writes all of `text` to a descriptor; raises ToolError "cannot write to <what>: <reason>" (a full disk,
// a closed pipe) when it cannot.
void WriteAll(int fd, std::string_view text, const std::string &what);

// Standard output gathered into large writes, each checked: Add never writes a partial line, Flush
// raises ToolError when the output cannot take it. Text still held at destruction is written unchecked.
class StdoutWriter
{
public:
    StdoutWriter() = default;
    StdoutWriter(const StdoutWriter &) = delete;
    StdoutWriter &operator=(const StdoutWriter &) = delete;
    ~StdoutWriter();
    void Add(std::string_view text);
    void Flush();

private:
    std::string pending_;
};

// A whole decimal number within [min, max]; nothing for "", "abc", "12x", " 5", a sign where min >= 0,
// or a value out of range.
std::optional<long long> ParseNumber(std::string_view text, long long min, long long max);

// The system's reason for errno `error`, as strerror gives it.
std::string Reason(int error);

// What a file of that mode is, for a refusal that names it: "a named pipe", "a socket", "a device",
// "a symbolic link", "a folder", or "neither a file nor a folder".
const char *KindOfOther(unsigned mode);
// Why a write below the archive engine failed: the system's reason when errno still holds one that
// a write gives (a full disk, a quota, a file too large, an I/O error), else the engine's message.
std::string WriteFailureReason(const std::exception &e);

// The permission bits a new file gets from the process's umask (0666 masked).
unsigned NewFileMode();

// One line on standard error that shows how far long work has come: files, bytes and rate. Shown only
// when standard error is a terminal and quiet was not asked for, drawn at the first step and redrawn at
// most a few times a second, and cleared before anything else is written to standard error (Clear) and
// at the end.
class ProgressLine
{
public:
    explicit ProgressLine(bool quiet);
    ProgressLine(const ProgressLine &) = delete;
    ProgressLine &operator=(const ProgressLine &) = delete;
    ~ProgressLine();
    bool Shown() const { return enabled_; }
    void SetTotal(int64_t files, int64_t bytes);
    void Add(int64_t files, int64_t bytes);
    void Clear();

private:
    void Draw();

    bool enabled_ = false;
    bool drawn_ = false;
    int64_t files_ = 0;
    int64_t bytes_ = 0;
    int64_t totalFiles_ = 0;
    int64_t totalBytes_ = 0;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point lastDraw_;
};
