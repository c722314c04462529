#pragma once

#include "webserver/http_exchange.h"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

class TArchiveFileSystem;
class ServedFileViews;

// A new, empty set of the views a state's requests have found (see archive_request.cpp).
std::shared_ptr<ServedFileViews> NewServedFileViews();

// What the archive handler reads of the main window: the run's token, the archive lock and the data
// archive. The main window fills it before the server is activated; the connection threads only read it.
struct ArchiveServeState {
    std::string AppToken;                  // empty: every request is refused
    std::mutex *ArchiveLock = nullptr;     // held around each lookup and the copy of its stored pages
    TArchiveFileSystem *Archive = nullptr; // g_DataArchive; null when it could not be opened
    // Where the files already served lie in the archive, shared by the copies of this state. Filled by the
    // connection threads; only an archive held in memory for reading only adds to it.
    std::shared_ptr<ServedFileViews> Views = NewServedFileViews();
};

// Answers one request with a file of the data archive: token check, path mapping, lookup and the copy
// of the stored pages under the archive lock (or, for a file served before, its pages where they lie in
// an archive held in memory, without the lock, and for a large one served before, its deciphered text
// kept), deciphering outside it, content type by extension.
// Connection threads, several at once.
void IdHTTPServer1CommandGet(const ArchiveServeState &Form, const HttpRequestInfo &ARequestInfo,
                             HttpResponseInfo &AResponseInfo);

// True when `sent` equals the non-empty `expected`; the bytes are compared in constant time.
bool AppTokenMatches(std::string_view sent, std::string_view expected);

// The archive path served for a request path: "/" becomes "\", then the root and the usual index
// names go to the 404 page and the hidden start-page name to "\index.html".
std::string ServedArchivePath(std::string_view document);

// The content type for a served path, by its extension.
std::string ContentTypeForPath(std::string_view path);
