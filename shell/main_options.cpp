/*
 * Turns the command line into a MainOptions with getopt_long. Faults in single options end the
 * loop at once; leftover arguments and bad values are checked after it, when the last --home and
 * --post are known. The parser's position lives in getopt's globals, so two threads must not parse
 * at the same time.
 */
#include "shell/main_options.h"

#include "shell/startup_rules.h"

#include <QString>

#include <getopt.h>

MainOptions ParseMainOptions(int argc, char **argv)
{
    static const option kLong[] = {
        {"home", required_argument, nullptr, 'H'},
        {"post", required_argument, nullptr, 'P'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    MainOptions options;
    // getopt_long keeps its place between calls: 0 starts it afresh on this command line.
    optind = 0;
    // Keeps getopt_long from printing its own messages; the caller words the failure from `wrong`.
    opterr = 0;
    // The leading colon makes a missing value return ':' instead of '?'. H and P are only return
    // codes, not short options.
    for (int c = 0; (c = getopt_long(argc, argv, ":hV", kLong, nullptr)) != -1;) {
        switch (c) {
        case 'P':
            options.post = optarg;
            break;
        case 'H':
            options.home = optarg;
            break;
        case 'h':
            options.help = true;
            return options;
        case 'V':
            options.version = true;
            return options;
        case ':':
            options.wrong = std::string("option '") + argv[optind - 1] + "' needs a value" +
                (optopt == 'H' ? " (a folder)" : " (init-cdp or advance)");
            return options;
        default:
            // optopt holds an unknown short option's letter but is 0 for an unknown long option,
            // whose text then comes from argv.
            options.wrong = "unknown option '" +
                (optopt != 0 ? std::string("-") + static_cast<char>(optopt) : argv[optind - 1]) + "'";
            return options;
        }
    }
    if (optind < argc)
        options.wrong = std::string("unexpected argument '") + argv[optind] + "'";
    else if (options.home && options.home->empty())
        options.wrong = "option '--home' needs a folder";
    // A message no instance takes is the command line's fault, told before any instance is looked for.
    else if (options.post && ControlCommandMessage(QString::fromStdString(*options.post)) == 0)
        options.wrong = "option '--post' takes init-cdp or advance, not '" + *options.post + "'";
    return options;
}
