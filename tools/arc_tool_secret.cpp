/*
 * Fetches a password from the place a source word names: an environment variable, the first line
 * of a file, or standard input. ReadSecret picks the place by prefix and passes what it finds
 * through Checked, so an empty secret ends in a ToolError whatever the source. When standard input
 * is a terminal, AskTerminal prompts with echo off, and ReadNewSecret asks a second time and
 * compares.
 */
#include "tools/arc_tool_secret.h"

#include "beside/file_io.h"
#include "tools/tool_cli.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <termios.h>
#include <unistd.h>

namespace {

// Strips the whole run of trailing CR and LF, so "abc\r\n" gives "abc"; spaces stay, as they may
// belong to the secret.
void DropLineEnd(std::string &line)
{
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
        line.pop_back();
    }
}

// One line from the terminal on standard input, asked for on standard error ("<Question>: "), with echo off.
std::string AskTerminal(const std::string &what, const std::string &question)
{
    // Echo goes off before the question: whatever is typed once it shows stays unseen.
    termios saved{};
    const bool haveTerm = ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (haveTerm) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // With ECHO off, ECHONL still shows the Enter key's line feed, so later output starts on a
        // fresh line.
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string prompt = question + ": ";
    prompt[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(prompt[0])));
    try {
        WriteAll(STDERR_FILENO, prompt, "standard error");
    } catch (...) {
        // Terminal settings outlive the process, so echo must be restored before the exception
        // leaves, or the user's shell would stay silent.
        if (haveTerm) {
            ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        }
        throw;
    }
    std::string line;
    bool ended = false;
    for (;;) {
        char c = 0;
        // Reading single bytes without a buffer leaves anything after the line feed for the next
        // question.
        const ssize_t n = ReadSome(STDIN_FILENO, &c, 1);
        if (n <= 0 || c == '\n') {
            ended = n <= 0;
            break;
        }
        line.push_back(c);
    }
    if (haveTerm) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    }
    // End of input after some characters still counts as an answer. A bare Enter returns an empty
    // string, which ReadSecret refuses through Checked.
    if (ended && line.empty()) {
        throw ToolError("no " + what + " was typed");
    }
    return line;
}

std::string Checked(std::string secret, const std::string &source, const std::string &what)
{
    if (secret.empty()) {
        throw ToolError("the " + what + " from " + source +
                        " is empty; leave the option out for no password, or give one that is not empty");
    }
    return secret;
}

} // namespace

std::string ReadSecret(const std::string &source, const std::string &what)
{
    // rfind with position 0 can match only at the start, so this is a prefix test.
    if (source.rfind("env:", 0) == 0) {
        const char *value = std::getenv(source.substr(4).c_str());
        if (value == nullptr) {
            throw ToolError("the " + what + " should come from the environment variable " + source.substr(4) +
                            ", which is not set");
        }
        return Checked(value, source, what);
    }
    if (source.rfind("file:", 0) == 0) {
        std::ifstream in(source.substr(5), std::ios::binary);
        if (!in) {
            throw ToolError("cannot read the " + what + " from " + source.substr(5) + ": " + Reason(errno));
        }
        std::string line;
        // An empty file leaves line empty, and Checked then refuses it.
        std::getline(in, line);
        DropLineEnd(line);
        return Checked(line, source, what);
    }
    if (source == "stdin") {
        if (::isatty(STDIN_FILENO) == 1) {
            return Checked(AskTerminal(what, what), source, what);
        }
        std::string line;
        if (!std::getline(std::cin, line)) {
            throw ToolError("the " + what + " should come from standard input, which has no line left");
        }
        DropLineEnd(line);
        return Checked(line, source, what);
    }
    throw ToolError("the " + what + " source '" + source +
                    "' is not one of env:NAME, file:PATH or stdin (a password is never taken from the command "
                    "line)");
}

// For a secret about to be set, where a typing slip would go unnoticed; piped input, files and
// variables are read just once.
std::string ReadNewSecret(const std::string &source, const std::string &what)
{
    std::string secret = ReadSecret(source, what);
    if (source == "stdin" && ::isatty(STDIN_FILENO) == 1) {
        std::string again = AskTerminal(what, "repeat the " + what);
        // The result is kept before the second copy is overwritten, since the comparison needs it
        // intact.
        const bool same = again == secret;
        std::fill(again.begin(), again.end(), '\0');
        if (!same) {
            std::fill(secret.begin(), secret.end(), '\0');
            throw ToolError("the " + what + " typed the second time differs from the first; nothing was made");
        }
    }
    return secret;
}
