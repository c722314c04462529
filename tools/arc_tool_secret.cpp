#include "tools/arc_tool_secret.h"

#include "archive/host_codepage.h"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <stdexcept>

namespace {
std::string FirstLine(std::istream &in)
{
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
        line.pop_back();
    }
    return line;
}
} // namespace

std::string ReadSecret(const std::string &source)
{
    if (source.rfind("env:", 0) == 0) {
        const char *value = std::getenv(source.substr(4).c_str());
        if (value == nullptr) {
            throw std::runtime_error("environment variable " + source.substr(4) + " is not set");
        }
        return value;
    }
    if (source.rfind("file:", 0) == 0) {
        std::ifstream in(source.substr(5), std::ios::binary);
        if (!in) {
            throw std::runtime_error("cannot read " + source.substr(5));
        }
        return FirstLine(in);
    }
    if (source == "stdin") {
        if (!std::cin) {
            throw std::runtime_error("standard input is closed");
        }
        return FirstLine(std::cin);
    }
    throw std::runtime_error("unknown secret source '" + source + "' (use env:NAME, file:PATH or stdin)");
}

std::string TakeOption(std::vector<std::string> &args, const std::string &name)
{
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == name) {
            std::string value = args[i + 1];
            args.erase(args.begin() + static_cast<std::ptrdiff_t>(i),
                       args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
            return value;
        }
    }
    return {};
}

bool TakeFlag(std::vector<std::string> &args, const std::string &name)
{
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == name) {
            args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
            return true;
        }
    }
    return false;
}

std::u16string ToolArchivePath(const std::string &path)
{
    std::u16string wide = AnsiToWide(path);
    for (auto &c : wide) {
        if (c == u'/') {
            c = u'\\';
        }
    }
    if (wide.empty() || wide.front() != u'\\') {
        wide.insert(wide.begin(), u'\\');
    }
    return wide;
}
