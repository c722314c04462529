#pragma once

#include "archive/archive_file_system.h"
#include "webserver/archive_request.h"
#include "webserver/local_http_server.h"

#include <httplib.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

// A real data archive in a temporary folder, opened read-only in memory as the program opens its own,
// and the local server answering from it on a free loopback port.
class ArchiveServerFixture
{
public:
    static constexpr const char *kToken = "0123456789ABCDEF0123456789ABCDEF";

    // name in the archive ("\css\site.css") -> content; names ending in "\" are folders.
    explicit ArchiveServerFixture(const std::map<std::string, std::string> &entries);
    ~ArchiveServerFixture();
    ArchiveServerFixture(const ArchiveServerFixture &) = delete;
    ArchiveServerFixture &operator=(const ArchiveServerFixture &) = delete;

    // Starts the server over `state`; the archive pointer and lock default to this fixture's.
    bool Start(ArchiveServeState state);
    bool Start() { return Start(DefaultState()); }
    ArchiveServeState DefaultState();
    void Stop() { server_.Deactivate(); }
    // Deadlines for the connections of the next Start.
    void SetLimits(const HttpLimits &limits) { server_.SetLimits(limits); }

    int Port() const { return server_.Port(); }
    httplib::Client Client() const;
    TArchiveFileSystem &Archive() { return *archive_; }
    // The same archive file opened again in memory, with the open mode given (2: reading and writing);
    // the fixture's own stays as it was opened and sees none of the changes.
    std::unique_ptr<TArchiveFileSystem> Reopen(uint16_t Mode) const;
    std::string ArchivePath() const { return folder_ + "/data.arc"; }

private:
    std::string folder_;
    std::unique_ptr<TArchiveFileSystem> archive_;
    std::mutex archiveLock_;
    LocalHttpServer server_;
};

// Pseudo-random bytes of every value, the same for the same seed.
std::string PatternBytes(size_t size, uint32_t seed);
