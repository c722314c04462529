/*
 * Writes the page into the folder, starts the port squatter as nobody on it and waits until the
 * first line of its output says that it listens.
 */
#include "tests/support/others_server.h"

#include "tests/support/patience.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace testsupport {

bool StartOthersServer(Subprocess &server, const TempDir &folder, int port, const std::string &page,
                       const std::vector<std::string> &files)
{
    // The other account reads what it serves.
    ::chmod(folder.path().c_str(), 0755);
    // The unnamed stream closes at the end of this statement, so the page is complete before the
    // server starts.
    std::ofstream(folder / "attack.html", std::ios::binary) << page;
    ::chmod((folder / "attack.html").c_str(), 0644);
    // Changing to another uid needs root; --clear-groups also drops the caller's supplementary
    // groups.
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=nobody",     "--regid=nogroup",     "--clear-groups",
                                     PORT_SQUATTER_PATH, std::to_string(port), folder / "attack.html"};
    argv.insert(argv.end(), files.begin(), files.end());
    std::string error;
    if (!server.Start(argv, OthersServerOutput(folder), &error)) {
        ADD_FAILURE() << error;
        return false;
    }
    // The file is opened afresh at each poll, and a missing or empty one just means not yet.
    const bool listening = WaitUntil([&] {
        std::ifstream in(OthersServerOutput(folder));
        std::string line;
        return std::getline(in, line) && line == "listening";
    });
    if (!listening)
        ADD_FAILURE() << "nobody could not take port " << port;
    return listening;
}

std::string OthersServerOutput(const TempDir &folder) { return folder / "squatter.txt"; }

} // namespace testsupport
