#pragma once

#include "archive/cipher/arc_exception.h"
#include "archive/host/host_codepage.h"
#include "tests/support/subprocess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

// A fresh folder under the temporary folder, removed with everything in it at the end of the test,
// with its names in the archive engine's wide form too.
class TempFolder
{
public:
    std::string Native(const std::string &name) const { return m_dir / name; }
    std::u16string Path(const std::string &name) const { return Utf8ToUtf16(Native(name)); }

private:
    testsupport::TempDir m_dir{"quorvel-arc"};
};

inline std::vector<char> ReadWholeFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteWholeFile(const std::string &path, const std::vector<char> &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<char> Pattern(size_t size, unsigned seed = 1)
{
    std::vector<char> bytes(size);
    unsigned x = seed;
    for (auto &b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<char>(x >> 16);
    }
    return bytes;
}

// The message of the exception of type Error that `action` raises, or a note that it raised none.
template <typename Error = Exception> std::string MessageOf(const std::function<void()> &action)
{
    try {
        action();
    } catch (const Error &e) {
        return e.what();
    }
    return "(not raised as expected)";
}
