// The format check (cmake/check_format.cmake) on small trees of its own, with the repository's
// .clang-format: it passes a formatted tree, names the file and line that is not formatted (a comment
// past the column limit too, which clang-format leaves alone), and checks what git tracks, or, outside a
// git checkout, every source but those of build and hidden folders.
#include "tests/support/subprocess.h"
#include "tests/support/tree_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

using namespace testsupport;

namespace {

constexpr const char *kFormatted = "#pragma once\n\nint Answer() { return 42; }\n";
constexpr const char *kUnformatted = "#pragma once\n\nint Answer( ) {return 42 ;}\n";
// A comment line of the column limit (120) and one a word past it.
const std::string kFullComment = "#pragma once\n\n// " + std::string(117, 'w') + "\nint Answer();\n";
const std::string kLongComment = "#pragma once\n\n// " + std::string(112, 'w') + " wwwww\nint Answer();\n";

} // namespace

TEST(FormatCheck, FixtureTrees)
{
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, std::string>> files;
        bool git;                           // a git checkout, files added to its index
        std::vector<std::string> untracked; // written after the files are added
        bool passes;
        std::vector<std::string> wantOutput;
    };
    const Case cases[] = {
        {"formatted_tree",
         {{"low/low.h", kFormatted}, {"low/low.cpp", "#include \"low/low.h\"\n"}},
         false,
         {},
         true,
         {"Formatted as .clang-format says: 2 files"}},
        {"unformatted_file",
         {{"low/low.h", kFormatted}, {"high/high.h", kUnformatted}},
         false,
         {},
         false,
         {"high/high.h:3: not formatted", "1 of 2 files are not formatted"}},
        {"build_and_hidden_folders_are_not_sources",
         {{"low/low.h", kFormatted}, {"build/ci/gen.cpp", kUnformatted}, {".cache/x.h", kUnformatted}},
         false,
         {},
         true,
         {"Formatted as .clang-format says: 1 files"}},
        {"tracked_unformatted_file",
         {{"low/low.h", kFormatted}, {"high/high.cpp", kUnformatted}},
         true,
         {},
         false,
         {"high/high.cpp:3: not formatted"}},
        // The style leaves comments alone, so clang-format by itself passes this one.
        {"comment_over_the_column_limit",
         {{"low/low.h", kFormatted}, {"high/high.h", kLongComment}},
         false,
         {},
         false,
         {"high/high.h:3: a comment runs past the column limit", "1 of 2 files are not formatted"}},
        {"comment_at_the_column_limit",
         {{"low/low.h", kFormatted}, {"high/high.h", kFullComment}},
         false,
         {},
         true,
         {"Formatted as .clang-format says: 2 files"}},
        {"untracked_file_is_not_checked",
         {{"low/low.h", kFormatted}},
         true,
         {"scratch/try.cpp"},
         true,
         {"Formatted as .clang-format says: 1 files"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tree("format-check");
        const std::filesystem::path root(tree.path());
        std::filesystem::copy_file(QUORVEL_SOURCE_DIR "/.clang-format", root / ".clang-format");
        for (const auto &[path, text] : c.files)
            WriteTreeFile(root / path, text);
        if (c.git) {
            ASSERT_EQ(RunToEnd({"git", "init", "-q", tree.path()}, tree / "git.txt"), 0) << ReadAll(tree / "git.txt");
            ASSERT_EQ(RunToEnd({"git", "-C", tree.path(), "add", "."}, tree / "git.txt"), 0)
                << ReadAll(tree / "git.txt");
        }
        for (const std::string &path : c.untracked)
            WriteTreeFile(root / path, kUnformatted);
        const std::string outputFile = tree / "output.txt";
        const int exitCode = RunToEnd({QUORVEL_CMAKE, "-DSOURCE_DIR=" + tree.path(),
                                       "-DCLANG_FORMAT=" QUORVEL_CLANG_FORMAT, "-P", QUORVEL_FORMAT_CHECK},
                                      outputFile);
        const std::string output = ReadAll(outputFile);
        EXPECT_EQ(exitCode == 0, c.passes) << output;
        for (const std::string &want : c.wantOutput)
            EXPECT_NE(output.find(want), std::string::npos) << "want: " << want << "\noutput:\n" << output;
    }
}
