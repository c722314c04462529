#pragma once

#include "webserver/http_exchange.h"

#include <memory>
#include <string>
#include <string_view>

// The bytes of one answer as they go out: the status line with the header lines, then the body, which
// is the kept file when the handler gave one, else the stream's bytes from StreamStart on when it gave
// a stream, else Text. Built and sent on one connection thread.
struct HttpAnswer {
    std::string Head;
    std::shared_ptr<const HttpFileBody> File;
    std::unique_ptr<TMemoryStream> Stream;
    size_t StreamStart = 0;
    std::string Text;
    bool HeadOnly = false; // a HEAD answer: the body's length is announced, its bytes are not sent
    bool Close = false;    // the connection ends once the answer is sent

    // The body's bytes in memory; empty for a kept file, which the kernel reads itself.
    std::string_view Body() const;
    size_t BodySize() const;
};

// The answer for a handler's response. A HEAD answer has the length of the GET answer and no body.
HttpAnswer MakeAnswer(HttpResponseInfo &response, bool headOnly, bool keepAlive);

// The answer for a request refused before its handler ran (400, 405, 413, 431, 505, 503); the
// connection ends with it.
HttpAnswer MakeRefusal(int status);

// The standard reason phrase of a status code ("Not Found").
std::string_view ReasonPhrase(int status);
