#pragma once

#include "archive/cipher/arc_stream.h"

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

// The answer a handler fills. A content stream, when set, is sent from its position to its end and
// freed by the server once sent; otherwise ContentText is the body.
struct HttpResponseInfo {
    int ResponseNo = 200;
    std::string ContentType; // empty: no Content-Type header
    std::string CharSet;     // added to ContentType as "; charset=..."
    std::string ContentText;
    std::unique_ptr<TMemoryStream> ContentStream;

    // The Content-Type header value, empty when no content type is set.
    std::string ContentTypeHeader() const;
};

// True when the two texts are equal but for the case of ASCII letters (header names, tokens).
bool SameAsciiText(std::string_view a, std::string_view b);
