#pragma once

#include <string>
#include <vector>

// Secrets for the archive tools come from an environment variable, a file or standard input, never from
// the command line (other users can read a process's arguments). A source is given as one of
//   env:NAME     the variable NAME
//   file:PATH    the first line of the file PATH
//   stdin        the next line of standard input
// Trailing CR/LF are dropped. Raises std::runtime_error for an unknown source or one that gives nothing.
std::string ReadSecret(const std::string &source);

// An archive path from a command-line path: "a/b" or "\\a\\b" -> "\\a\\b".
std::u16string ToolArchivePath(const std::string &path);

// Pulls "--name value" out of args; empty when absent.
std::string TakeOption(std::vector<std::string> &args, const std::string &name);
bool TakeFlag(std::vector<std::string> &args, const std::string &name);
