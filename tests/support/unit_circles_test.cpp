// The unit circle check, run on small trees of its own: a unit is a .h with its .cpp, and no two units of
// the product may need each other, whether through their headers or their .cpp files.
#include "tests/support/subprocess.h"
#include "tests/support/tree_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace testsupport;

namespace {

constexpr const char *kArrows = "base      lib_base : \n"
                                "net       lib_net  : base\n"
                                "tests/net -        : net base\n";

// base/log <- net/wire <- net/session: a chain, no circle.
const TreeFiles kSoundTree = {
    {"cmake/module_arrows.txt", kArrows},
    {"base/log.h", "#pragma once\n"},
    {"base/log.cpp", "#include \"base/log.h\"\n"},
    {"net/wire.h", "#pragma once\n#include <string>\n"},
    {"net/wire.cpp", "#include \"net/wire.h\"\n#include \"base/log.h\"\n"},
    {"net/session.h", "#pragma once\n#include \"net/wire.h\"\n"},
    {"net/session.cpp", "#include \"net/session.h\"\n"},
};

} // namespace

TEST(UnitCircles, FixtureTrees)
{
    struct Case {
        const char *name;
        TreeFiles files; // written over the sound tree
        bool passes;
        std::vector<std::string> named;    // units the output must name as on a circle
        std::vector<std::string> notNamed; // units it must not
    };
    const Case cases[] = {
        {"sound_tree", {}, true, {}, {"is on a circle"}},
        // The lower unit calls up through its .cpp: the headers alone show no circle.
        {"pair_through_a_cpp",
         {{"net/wire.cpp", "#include \"net/wire.h\"\n#include \"net/session.h\"\n"}},
         false,
         {"net/wire is on a circle of units: it needs net/session", "net/session is on a circle"},
         {"base/log is on"}},
        // Three units in a ring, one unit above it and one below: only the ring is named.
        {"ring_of_three",
         {{"net/a.h", "#pragma once\n#include \"net/b.h\"\n"},
          {"net/b.h", "#pragma once\n"},
          {"net/b.cpp", "#include \"net/b.h\"\n#include \"net/c.h\"\n"},
          {"net/c.h", "#pragma once\n#include \"net/a.h\"\n#include \"base/log.h\"\n"},
          {"net/top.cpp", "#include \"net/a.h\"\n"}},
         false,
         {"net/a is on", "net/b is on", "net/c is on"},
         {"net/top is on", "base/log is on", "net/wire is on"}},
        // Tests may include what they like; they are not units of the product.
        {"test_beside_two_units",
         {{"tests/net/session_test.cpp", "#include \"net/session.h\"\n#include \"net/wire.h\"\n"},
          {"tests/net/fixture.h", "#pragma once\n#include \"tests/net/session_test.h\"\n"},
          {"tests/net/session_test.h", "#pragma once\n#include \"tests/net/fixture.h\"\n"}},
         true,
         {},
         {"is on a circle"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tree("unit-circles");
        const std::filesystem::path root(tree.path());
        WriteTreeFiles(root, kSoundTree);
        WriteTreeFiles(root, c.files);
        const std::string outputFile = tree / "output.txt";
        const int exitCode =
            RunToEnd({QUORVEL_CMAKE, "-DSOURCE_DIR=" + tree.path(), "-P", QUORVEL_UNIT_CIRCLES_CHECK}, outputFile);
        const std::string output = ReadAll(outputFile);
        EXPECT_EQ(exitCode == 0, c.passes) << output;
        for (const std::string &want : c.named)
            EXPECT_NE(output.find(want), std::string::npos) << "want: " << want << "\noutput:\n" << output;
        for (const std::string &unwanted : c.notNamed)
            EXPECT_EQ(output.find(unwanted), std::string::npos) << "unwanted: " << unwanted << "\noutput:\n" << output;
    }
}
