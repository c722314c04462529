// The module arrows check, run on small trees of its own: it must pass an include that an arrow allows
// and name file, line and arrow of one that none does, refuse the include forms that would slip past the
// arrows, and find a link that nothing includes.
#include "tests/support/subprocess.h"
#include "tests/support/tree_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

using namespace testsupport;

namespace {

// low <- left, right <- high; low/sub is a module nested in low's folder.
constexpr const char *kArrows = "# folder library : uses\n"
                                "low       lib_low   :\n"
                                "low/sub   lib_sub   :\n"
                                "left      lib_left  : low\n"
                                "right     lib_right : low\n"
                                "high      lib_high  : low left right\n"
                                "tests/left -        : left low\n";

// Every module includes what its line names, so that the tree passes as it stands.
const TreeFiles kSoundTree = {
    {"low/low.h", "#pragma once\n"},
    {"low/sub/sub.h", "#pragma once\n"},
    {"left/left.h", "#pragma once\n#include \"low/low.h\"\n"},
    {"right/right.cpp", "// right\n#include \"low/low.h\"\n"},
    {"high/high.cpp", "#include \"low/low.h\"\n#include \"left/left.h\"\n#include \"right/right.h\"\n"},
    {"tests/left/fixture.h", "#pragma once\n#include \"left/left.h\"\n"},
    {"tests/left/left_test.cpp", "#include \"tests/left/fixture.h\"\n"},
};

} // namespace

// Each case gets a temporary tree of its own: the arrows file, the sound files, then the case's
// files. The check runs on it as a CMake script, and its exit status and output are compared with
// what the case expects. No case sees what another one wrote.
TEST(ModuleArrows, FixtureTrees)
{
    struct Case {
        const char *name;
        // A path the sound tree already has is replaced, as right/right.cpp is in "sideways"; a
        // new path, such as left/gen.cpp, is added to the seven files.
        TreeFiles files;   // written over the sound tree
        // One line per program: name|folder|sources|linked modules, the modules separated by
        // commas and named by folder, while the messages name the library. left_test.cpp reaches
        // left/ only through its fixture, and the link to left passes, so that detour counts;
        // left/left.h in turn includes low/low.h, yet the link to low is refused, so what a module
        // includes itself does not count. Empty means that no links file is passed.
        std::string links; // the build's test program links
        bool passes;
        // Pieces that must each occur somewhere in the output. They may stop short of the
        // message's end, and an empty list leaves only the exit status to check.
        std::vector<std::string> wantOutput;
    };
    const Case cases[] = {
        {"sound_tree",
         {},
         "left_test|tests/left|tests/left/left_test.cpp|left\n",
         true,
         {"Module arrows hold: 7 files"}},
        {"include_of_no_module_is_not_an_arrow",
         {{"left/gen.cpp",
           "#include \"low/low.h\"\n#include \"generated/build_number.h\"\n#include \"local.h\"\n"
           "#include \"./here.h\"\n#include <vector>\n#include <sys/stat.h>\n#include <QtCore/QString>\n"}},
         "",
         true,
         {}},
        {"module_in_angle_brackets",
         {{"high/high.cpp",
           "#include \"low/low.h\"\n#include \"right/right.h\"\n#include \"left/left.h\"\n"
           "#  include <left/left.h>\n"}},
         "",
         false,
         {"high/high.cpp:4: includes <left/left.h>, a folder of ours in angle brackets"}},
        {"include_that_climbs_out_of_its_folder",
         {{"right/right.cpp", "// right\n#include \"low/low.h\"\n#include \"../left/left.h\"\n"},
          {"high/more.cpp", "#include \"low/../right/right.h\"\n"}},
         "",
         false,
         {"right/right.cpp:3: includes \"../left/left.h\", a path that climbs with ..",
          "high/more.cpp:1: includes \"low/../right/right.h\", a path that climbs with .."}},
        {"sideways",
         {{"right/right.cpp", "// right\n#include \"low/low.h\"\n#include \"left/left.h\"\n"}},
         "",
         false,
         {"right/right.cpp:3: includes \"left/left.h\", but right may not use left (no arrow right -> left"}},
        {"upward",
         {{"low/low.cpp", "#include \"low/low.h\"\n\n  #  include \"high/high.h\"\n"}},
         "",
         false,
         {"low/low.cpp:3: includes \"high/high.h\", but low may not use high"}},
        {"nested_module_into_its_parent",
         {{"low/sub/sub.cpp", "#include \"low/low.h\"\n"}},
         "",
         false,
         {"low/sub/sub.cpp:1: includes \"low/low.h\", but low/sub may not use low"}},
        {"parent_into_nested_module",
         {{"low/uses_sub.cpp", "#include \"low/sub/sub.h\"\n"}},
         "",
         false,
         {"includes \"low/sub/sub.h\", but low may not use low/sub"}},
        {"test_into_a_module_its_folder_may_not_use",
         {{"tests/left/more_test.cpp", "#include \"high/high.h\"\n"}},
         "",
         false,
         {"tests/left/more_test.cpp:1: includes \"high/high.h\", but tests/left may not use high"}},
        {"file_in_no_named_folder",
         {{"tests/fixtures/shared.cpp", "int shared;\n"}},
         "",
         false,
         {"tests/fixtures/shared.cpp: in no folder of cmake/module_arrows.txt"}},
        {"include_into_no_named_folder",
         {{"tests/left/more_test.cpp", "\n#include \"tests/fixtures/shared.h\"\n"}},
         "",
         false,
         {"tests/left/more_test.cpp:2: includes \"tests/fixtures/shared.h\", which is in no folder"}},
        {"unused_link",
         {{"high/high.cpp", "#include \"low/low.h\"\n#include \"left/left.h\"\n"}},
         "",
         false,
         {"high: lib_high links lib_right, but none of its files includes right/"}},
        {"test_program_links_what_it_never_includes",
         {},
         "left_test|tests/left|tests/left/left_test.cpp|left,low\n",
         false,
         {"left_test: links lib_low, but none of its sources includes low/"}},
        {"test_program_links_what_its_folder_may_not_use",
         {},
         "left_test|tests/left|tests/left/left_test.cpp|left,right\n",
         false,
         {"left_test: links lib_right, but tests/left may not use right"}},
    };
    for (const Case &c : cases) {
        // The expectations below do not end the loop, so a failure needs the case's name to be
        // traced.
        SCOPED_TRACE(c.name);
        TempDir tree("module-arrows");
        const std::filesystem::path root(tree.path());
        WriteTreeFile(root / "cmake/module_arrows.txt", kArrows);
        WriteTreeFiles(root, kSoundTree);
        // Written after the sound tree, so that the case's version of a file is the one that
        // stays.
        WriteTreeFiles(root, c.files);
        std::vector<std::string> argv = {QUORVEL_CMAKE, "-DSOURCE_DIR=" + tree.path()};
        if (!c.links.empty()) {
            WriteTreeFile(root / "links.txt", c.links);
            // The / binds tighter than the +, so the path is joined first and then appended to the
            // option.
            argv.push_back("-DLINKS_FILE=" + tree / "links.txt");
        }
        // CMake takes definitions for a script only when they come before -P.
        argv.insert(argv.end(), {"-P", QUORVEL_ARROWS_CHECK});
        // This file, like links.txt, lies inside the tree being checked; the sound tree still has
        // to count 7 files.
        const std::string outputFile = tree / "output.txt";
        const int exitCode = RunToEnd(argv, outputFile);
        const std::string output = ReadAll(outputFile);
        // Only zero or non-zero matters, not which failure status it is.
        EXPECT_EQ(exitCode == 0, c.passes) << output;
        // Looked for in failing cases as well, so that a check that fails for some other reason
        // does not pass for the right refusal.
        for (const std::string &want : c.wantOutput)
            EXPECT_NE(output.find(want), std::string::npos) << "want: " << want << "\noutput:\n" << output;
    }
}
