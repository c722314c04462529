// A test that is ended before it can clean up after itself: it makes a temporary folder, starts another
// account's server in it (as the trust tests do), prints "ready <folder> <port> <pid>" and waits to be killed.
// support_test kills it in the ways a test runner does and looks for what it left.
//
//   leaves_a_peer
#include "tests/support/others_server.h"
#include "tests/support/subprocess.h"

#include <cstdio>
#include <unistd.h>

int main()
{
    testsupport::TempDir folder("quorvel-leaves-a-peer");
    const int port = testsupport::FreeLoopbackPort();
    testsupport::Subprocess server;
    if (!testsupport::StartOthersServer(server, folder, port, "<html></html>"))
        return 1;
    std::printf("ready %s %d %d\n", folder.path().c_str(), port, static_cast<int>(::getpid()));
    std::fflush(stdout);
    for (;;)
        ::pause();
}
