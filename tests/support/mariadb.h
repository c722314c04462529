#pragma once

#include "tests/support/subprocess.h"

#include <memory>
#include <string>

namespace testsupport {

// A MariaDB server of the tests' own: a fresh data folder, mariadbd on 127.0.0.1 with a free port and a
// user for the tests. One per test program, started at the first call of Shared(), stopped at the end.
class MariaDbServer
{
public:
    static MariaDbServer &Shared();
    static void ShutdownShared();

    bool Start(std::string *error);
    void Stop();

    bool running() const { return port_ > 0; }
    std::string host() const { return "127.0.0.1"; }
    int port() const { return port_; }
    std::string user() const { return "quorvel"; }
    std::string password() const { return "quorvel-test"; }
    std::string database() const { return "quorvel_test"; }
    const std::string &socketPath() const { return socket_; }

    // Runs statements as the server's root over its socket; false with `error` on the first failure.
    bool RunAsRoot(const std::vector<std::string> &statements, std::string *error);

private:
    Subprocess process_;
    std::unique_ptr<TempDir> dir_;
    std::string socket_;
    int port_ = 0;
};

} // namespace testsupport
