// demo-site: serves a folder on 127.0.0.1 for the main job's demo script, until it is stopped.
// `demo-site --help` says how. Exit status 1 when it cannot serve, 2 for a wrong command line.
#include "tools/tool_cli.h"

#include <httplib.h>

#include <sys/stat.h>

#include <cstdio>
#include <string>

namespace {

constexpr char kHelp[] = R"(Usage: demo-site FOLDER PORT
Serves the files under FOLDER on http://127.0.0.1:PORT/ until it is stopped (SIGTERM or Ctrl-C).
PORT is a whole number from 1 to 65535.

Options:
  -h, --help     show this help and exit
  -V, --version  show the version and exit

Exit status: 1 it cannot serve (no such folder, the port is taken); 2 the command line was wrong.
)";

} // namespace

int main(int argc, char **argv)
{
    if (const int status = TakeHelpAndVersion(argc, argv, "demo-site", kHelp); status >= 0)
        return status;
    if (argc - optind != 2)
        return UsageFailure("demo-site", "give FOLDER and PORT (" + std::to_string(argc - optind) + " operands given)");
    const char *folder = argv[optind];
    const auto port = ParseNumber(argv[optind + 1], 1, 65535);
    if (!port)
        return UsageFailure("demo-site",
                            std::string("the port must be a whole number from 1 to 65535, not '") + argv[optind + 1] +
                                "'");
    struct stat st {};
    httplib::Server server;
    if (::stat(folder, &st) != 0 || !S_ISDIR(st.st_mode) || !server.set_mount_point("/", folder)) {
        std::fprintf(stderr, "demo-site: no such folder: %s\n", folder);
        return 1;
    }
    if (!server.listen("127.0.0.1", static_cast<int>(*port))) {
        std::fprintf(stderr, "demo-site: cannot listen on 127.0.0.1:%lld (is the port taken?)\n", *port);
        return 1;
    }
    return 0;
}
