#pragma once

#include "tests/support/subprocess.h"

#include <string>
#include <vector>

namespace testsupport {

// Another account's server: port_squatter run as nobody on 127.0.0.1:`port`, answering every path with
// `page` and each "<path>=<file>" of `files` with that file. Its lines ("listening", then one per
// request: the path and the X-App-Token it carried, or "-") go to OthersServerOutput(folder). False, with
// a test failure, when it does not hold the port within the test's patience. Test thread.
bool StartOthersServer(Subprocess &server, const TempDir &folder, int port, const std::string &page,
                       const std::vector<std::string> &files = {});
std::string OthersServerOutput(const TempDir &folder);

} // namespace testsupport
