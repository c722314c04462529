/*
 * Runs a throwaway MariaDB server. Start installs the system tables in a new folder, launches the
 * daemon, polls it over its Unix socket and then creates the account and database the tests use.
 * port_ is set only when all of that has worked, so it doubles as the running flag. Shared starts
 * one instance on demand, and a later call tries again if that start failed.
 */
#include "tests/support/mariadb.h"

#include <gtest/gtest.h>
#include <mysql.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace testsupport {

namespace {

std::unique_ptr<MariaDbServer> g_sharedServer; // test thread only; ends in ShutdownShared

// The first executable candidate wins, so callers list the preferred name first; an empty string
// means none was found.
std::string FindProgram(std::initializer_list<const char *> candidates)
{
    for (const char *c : candidates)
        if (::access(c, X_OK) == 0)
            return c;
    return {};
}

// The end of the server's log, for the failure message.
std::string LogTail(const std::string &path)
{
    // A log of 5000 bytes is cut from offset 3000; one that cannot be opened gives an empty
    // string.
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

} // namespace

// A failed start is recorded as a test failure, but the object is returned all the same, with
// port() at 0.
MariaDbServer &MariaDbServer::Shared()
{
    if (!g_sharedServer)
        g_sharedServer = std::make_unique<MariaDbServer>();
    if (!g_sharedServer->running()) {
        std::string error;
        if (!g_sharedServer->Start(&error))
            ADD_FAILURE() << "a MariaDB server is required: " << error;
    }
    return *g_sharedServer;
}

void MariaDbServer::ShutdownShared()
{
    if (g_sharedServer)
        g_sharedServer->Stop();
    g_sharedServer.reset();
}

// Stops at the first statement that fails; the ones before it stay in effect. `error` may be null
// here, unlike in Start.
bool MariaDbServer::RunAsRoot(const std::vector<std::string> &statements, std::string *error)
{
    MYSQL *db = mysql_init(nullptr);
    unsigned timeout = 5;
    mysql_options(db, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    // The null host and the socket path select the Unix socket. Root gets in with an empty
    // password because the install step asks for the "normal" authentication method.
    bool ok = mysql_real_connect(db, nullptr, "root", "", nullptr, 0, socket_.c_str(), 0) != nullptr;
    for (size_t i = 0; ok && i < statements.size(); ++i)
        ok = mysql_query(db, statements[i].c_str()) == 0;
    // The message belongs to the connection handle, so it is copied before mysql_close frees it.
    if (!ok && error)
        *error = mysql_error(db);
    mysql_close(db);
    return ok;
}

bool MariaDbServer::Start(std::string *error)
{
    Stop();
    const std::string installDb = FindProgram({"/usr/bin/mariadb-install-db", "/usr/bin/mysql_install_db"});
    const std::string server = FindProgram({"/usr/sbin/mariadbd", "/usr/sbin/mysqld"});
    if (installDb.empty() || server.empty()) {
        *error = "mariadb-install-db or mariadbd is missing (install the mariadb-server package)";
        return false;
    }
    dir_ = std::make_unique<TempDir>("quorvel-mariadb");
    const std::string data = *dir_ / "data";
    const std::string log = *dir_ / "server.log";
    socket_ = *dir_ / "mysqld.sock";
    // Its own temporary folder: the shared /tmp holds other servers' and tests' files, and one of those
    // once made a start fail.
    const std::string tmp = *dir_ / "tmp";
    ::mkdir(tmp.c_str(), 0700);
    // mariadbd refuses to run as root unless it is told to by name.
    const std::string user =
        RunningAsRoot() ? "--user=root" : "--user=" + std::string(::getlogin() ? ::getlogin() : "");

    Subprocess install;
    if (!install.Start({installDb, "--no-defaults", "--datadir=" + data, "--auth-root-authentication-method=normal",
                        "--skip-test-db", "--tmpdir=" + tmp, user},
                       log, error))
        return false;
    int installStatus = -1;
    if (!install.WaitExit(&installStatus)) {
        *error = "mariadb-install-db did not finish\n" + LogTail(log);
        return false;
    }
    if (installStatus != 0) {
        *error = "mariadb-install-db failed with status " + std::to_string(installStatus) + "\n" + LogTail(log);
        return false;
    }

    // A port taken between the probe and the bind makes the server exit at once: try another one.
    // Native AIO is off because several servers on one machine can use up the kernel's AIO contexts.
    int port = 0;
    std::string lastError;
    bool up = false;
    for (int attempt = 0; attempt < 3 && !up; ++attempt) {
        port = FreeLoopbackPort();
        if (!process_.Start({server, "--no-defaults", "--datadir=" + data, "--socket=" + socket_,
                             "--port=" + std::to_string(port), "--bind-address=127.0.0.1",
                             "--pid-file=" + (*dir_ / "pid"), "--skip-log-bin", "--innodb-buffer-pool-size=32M",
                             "--innodb-use-native-aio=0", "--skip-name-resolve", "--tmpdir=" + tmp, user},
                            log, error))
            return false;
        // The wait ends when the server answers or when its process has exited, so Running() is
        // asked once more to tell the two apart: after a lost port the process is gone, `up` stays
        // false and the next attempt takes a new port with the same data folder.
        up = WaitUntil([&] { return !process_.Running() || RunAsRoot({"SELECT 1"}, &lastError); }, kPatience,
                       std::chrono::milliseconds(100)) &&
            process_.Running();
    }
    if (!up) {
        *error = "mariadbd did not answer: " + lastError + "\n" + LogTail(log);
        Stop();
        return false;
    }
    // Names are not resolved (--skip-name-resolve), so the account is tied to the literal address
    // that TCP clients come from.
    if (!RunAsRoot({"CREATE USER 'quorvel'@'127.0.0.1' IDENTIFIED BY 'quorvel-test'",
                    "GRANT ALL PRIVILEGES ON *.* TO 'quorvel'@'127.0.0.1'", "CREATE DATABASE quorvel_test"},
                   error)) {
        Stop();
        return false;
    }
    port_ = port;
    return true;
}

void MariaDbServer::Stop()
{
    port_ = 0;
    // The process goes before its folder, which holds its data, socket and log.
    process_.Stop(std::chrono::seconds(30));
    dir_.reset();
}

} // namespace testsupport
