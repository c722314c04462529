// The command line of the program, read: what the program's own runs of it (tool_conventions_test)
// leave out, as the order of faults, repeated and shortened options.
#include "shell/main_options.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// Lays the arguments out as main() gets them: the program's name first, a null pointer last. The
// list is taken by value because argv needs writable strings, which must live until the reading
// returns.
MainOptions Parse(std::vector<std::string> args)
{
    // Put in before any pointer is taken: inserting moves the strings, and a pointer taken earlier
    // would dangle.
    args.insert(args.begin(), "quorvel");
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    // The null is not counted: {"-x"} gives a count of 2 and three pointers.
    argv.push_back(nullptr);
    return ParseMainOptions(static_cast<int>(args.size()), argv.data());
}

// The rows are read one after another in one process, which no start does: each reading starts afresh.
TEST(MainOptions, ReadsTheCommandLine)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;
        bool help, version;
        // No value means the option was not given; an empty string means it was given empty, as
        // `--home=` is.
        std::optional<std::string> home, post;
        std::string wrong;
    };
    // What was read before a fault is kept: `--home d --post` still gives home "d". Only the last
    // value of a repeated option is judged, so `bogus` followed by `advance` is no fault, while
    // `reboot` alone is stored and refused. A shortened name must fit one option: `--ho` can only
    // be home, but `--h` fits both help and home.
    const Case cases[] = {
        {"short_unknown", {"-x"}, false, false, {}, {}, "unknown option '-x'"},
        {"help_ends_the_reading", {"-h", "--bogus", "extra"}, true, false, {}, {}, ""},
        {"version_ends_the_reading", {"-V", "--post"}, false, true, {}, {}, ""},
        {"fault_ends_the_reading", {"--bogus", "--help"}, false, false, {}, {}, "unknown option '--bogus'"},
        {"help_after_an_argument", {"extra", "--help"}, true, false, {}, {}, ""},
        {"repeated_post_last_counts", {"--post", "bogus", "--post=advance"}, false, false, {}, "advance", ""},
        {"repeated_home_last_counts", {"--home", "a", "--home=b"}, false, false, "b", {}, ""},
        {"empty_home_after_a_folder", {"--home=a", "--home="}, false, false, "", {}, "option '--home' needs a folder"},
        {"post_without_value_after_home",
         {"--home", "d", "--post"},
         false,
         false,
         "d",
         {},
         "option '--post' needs a value (init-cdp or advance)"},
        {"unknown_message_after_a_folder",
         {"--home=d", "--post", "reboot"},
         false,
         false,
         "d",
         "reboot",
         "option '--post' takes init-cdp or advance, not 'reboot'"},
        {"shortened_names", {"--ho", "d", "--po=init-cdp"}, false, false, "d", "init-cdp", ""},
        {"ambiguous_shortening", {"--h"}, false, false, {}, {}, "unknown option '--h'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const MainOptions options = Parse(c.args);
        EXPECT_EQ(options.help, c.help);
        EXPECT_EQ(options.version, c.version);
        EXPECT_EQ(options.home, c.home);
        EXPECT_EQ(options.post, c.post);
        EXPECT_EQ(options.wrong, c.wrong);
    }
}

} // namespace
