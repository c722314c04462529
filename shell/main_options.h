#pragma once

#include <optional>
#include <string>

// The command line of `quorvel`, read: what it asks for, or what is wrong with it.
struct MainOptions {
    bool help = false;               // --help, -h: show the help and exit
    bool version = false;            // --version, -V: show the version and exit
    std::optional<std::string> home; // --home DIR: the program folder, never empty
    std::optional<std::string> post; // --post MESSAGE: init-cdp or advance, for the running instance
    std::string wrong;               // what is wrong with the command line (exit status 2); empty: nothing
};

// Reads the command line as getopt_long reads it: options and arguments in any order, `--` ends the
// options, a long option may be shortened, the last of a repeated option counts. --help, --version, an
// unknown option and one without its value end the reading: nothing after them is looked at. The
// arguments may be reordered.
MainOptions ParseMainOptions(int argc, char **argv);
