#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// The whole of a file, empty when it cannot be read.
inline std::string ReadAll(const std::string &path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes a file of a fixture tree, making its folders.
inline void WriteTreeFile(const std::filesystem::path &path, const std::string &text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// The files of a fixture tree: a path below its root and the file's text.
using TreeFiles = std::vector<std::pair<std::string, std::string>>;

inline void WriteTreeFiles(const std::filesystem::path &root, const TreeFiles &files)
{
    for (const auto &[path, text] : files)
        WriteTreeFile(root / path, text);
}

} // namespace testsupport
