#pragma once

#include "webserver/http_exchange.h"

#include <cstddef>
#include <string_view>

// Reads the head of one HTTP/1.x request (request line and header lines) from the bytes a connection
// has received so far. Pure text work, no I/O; any thread.
//
// The server never reads a request body: GET and HEAD carry none, and a POST is answered like a GET.
// A request that announces one (a Content-Length above zero, or any Transfer-Encoding) is refused
// before a byte of it is read, so a body can cost neither memory nor time.

enum class HeadState {
    Incomplete, // the head has not ended yet: read more (within the size limit)
    Complete,   // Request, KeepAlive and Consumed are set
    Refused,    // answer RefusalStatus and close the connection
};

struct HeadResult {
    HeadState State = HeadState::Incomplete;
    HttpRequestInfo Request;
    bool KeepAlive = false; // the connection may carry another request after the answer
    size_t Consumed = 0;    // bytes of the head, blank line included
    int RefusalStatus = 0;  // 400, 405, 413, 431 or 505
};

// The head's size limit: request line and header lines together, the blank line included.
constexpr size_t kMaxRequestHeadBytes = 32 * 1024;

// Parses the head at the start of `received`. `scanned` is how far an earlier call on the same,
// since grown, text looked for the head's end without finding it; it is updated, so that a head that
// arrives a byte at a time is still scanned only once.
HeadResult ParseRequestHead(std::string_view received, size_t &scanned);

// Percent-escapes decoded ("%41" -> "A"); a "%" not followed by two hex digits stays as it is.
std::string DecodePercentEscapes(std::string_view text);
