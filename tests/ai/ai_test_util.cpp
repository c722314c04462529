/*
 * Helpers for the AI tests: ZIP archives built through libzip, whole-file reads, and a loopback
 * HTTP server that logs requests and answers from a table. Its handler shares the log and the
 * table with Script and Requests under one mutex, so a test may use both while requests are
 * served.
 */
#include "tests/ai/ai_test_util.h"

#include <QFile>

#include <zip.h>

namespace aitest {

bool WriteZip(const std::string &path, const std::vector<std::pair<std::string, std::string>> &entries)
{
    int code = 0;
    zip_t *z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!z)
        return false;
    for (const auto &[name, content] : entries) {
        if (!name.empty() && name.back() == '/') {
            if (zip_dir_add(z, name.c_str(), ZIP_FL_ENC_UTF_8) < 0) {
                zip_discard(z);
                return false;
            }
            continue;
        }
        zip_source_t *src = zip_source_buffer(z, content.data(), content.size(), 0);
        // libzip owns the source only once the add succeeds, so a failed add must free it here. A
        // repeated file name replaces the earlier entry.
        if (!src || zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0) {
            if (src)
                zip_source_free(src);
            zip_discard(z);
            return false;
        }
    }
    return zip_close(z) == 0; // reads the buffers, which live until here
}

QByteArray ReadAll(const QString &path)
{
    QFile file(path);
    // A file that cannot be opened reads the same as an empty one.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

RecordingService::RecordingService()
{
    auto handler = [this](const httplib::Request &req, httplib::Response &res) {
        Request r{req.method, req.target, req.path, {}, req.body};
        // A repeated header keeps its first value, since emplace ignores later ones.
        for (const auto &[name, value] : req.headers)
            r.headers.emplace(name, value);
        // Held to the end, because `it` points into answers_, which Script may change.
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(std::move(r));
        auto it = answers_.end();
        // "/list?date=5&type=2" tries "/list?date=5", then "/list"; type is never looked at.
        if (req.has_param("date"))
            it = answers_.find(req.path + "?date=" + req.get_param_value("date"));
        if (it == answers_.end())
            it = answers_.find(req.path);
        if (it == answers_.end()) {
            res.status = 404;
            res.set_content("no such document", "text/plain");
            return;
        }
        res.status = it->second.status;
        res.set_content(it->second.body, it->second.contentType.c_str());
    };
    http_.server().Get(".*", handler);
    http_.server().Post(".*", handler);
}

std::string RecordingService::url() const
{
    std::string u = http_.url("");
    return u;
}

void RecordingService::Script(const std::string &path, Answer answer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    answers_[path] = std::move(answer);
}

std::vector<RecordingService::Request> RecordingService::Requests()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

} // namespace aitest
