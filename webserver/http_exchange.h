#pragma once

#include "archive/cipher/arc_stream.h"
#include "platform/unique_fd.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// One request as the local server hands it to its handler. Filled on a connection thread and read
// only there.
struct HttpRequestInfo {
    std::string Command; // "GET", "HEAD" or "POST"
    // The path of the request line without its query, percent-escapes decoded; raw bytes as sent.
    std::string Document;
    // The header lines in the order they came; names as sent.
    std::vector<std::pair<std::string, std::string>> RawHeaders;

    // The first header of that name, the name compared without regard to ASCII case; empty when
    // there is none.
    std::string HeaderValue(std::string_view name) const;
};

// A body kept for many answers: a sealed in-memory file the kernel sends from its own pages, without
// a copy. Never written after it is made; any thread may send it, each at its own offset.
struct HttpFileBody {
    UniqueFd Fd;
    size_t Size = 0;
};

// The answer a handler fills. A content file, when set, is the body; else a content stream, when set,
// is sent from its position to its end and freed by the server once sent; otherwise ContentText is the
// body.
struct HttpResponseInfo {
    int ResponseNo = 200;
    std::string ContentType; // empty: no Content-Type header
    std::string CharSet;     // added to ContentType as "; charset=..."
    std::string ContentText;
    std::unique_ptr<TMemoryStream> ContentStream;
    std::shared_ptr<const HttpFileBody> ContentFile;

    // The Content-Type header value, empty when no content type is set.
    std::string ContentTypeHeader() const;
};

// True when the two texts are equal but for the case of ASCII letters (header names, tokens).
bool SameAsciiText(std::string_view a, std::string_view b);
