#pragma once

#include "tests/support/loopback_http.h"

#include <QByteArray>
#include <QString>

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace aitest {

// Writes a ZIP file with the given entries (name, content) in this order; a name ending in "/" is a
// folder entry. False when libzip refuses.
bool WriteZip(const std::string &path, const std::vector<std::pair<std::string, std::string>> &entries);

QByteArray ReadAll(const QString &path);

// A stand-in for a remote web service on loopback: records every request and answers each path with
// the scripted answer (404 for an unscripted path).
class RecordingService
{
public:
    struct Request {
        std::string method;
        std::string target; // path and query as sent
        std::string path;
        std::map<std::string, std::string> headers;
        std::string body;
    };
    struct Answer {
        int status = 200;
        std::string body;
        std::string contentType = "application/json";
    };

    RecordingService();
    bool Start() { return http_.Start(); }
    std::string url() const;

    // The answer for `path`, replacing an earlier one. A request whose query holds "date=<d>" looks
    // first for path + "?date=<d>".
    void Script(const std::string &path, Answer answer);
    std::vector<Request> Requests();

private:
    testsupport::LoopbackHttpServer http_;
    std::mutex mutex_;
    std::vector<Request> requests_;
    std::map<std::string, Answer> answers_;
};

} // namespace aitest
