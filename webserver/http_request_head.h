#pragma once

#include "webserver/http_exchange.h"

#include <cstddef>
#include <string_view>

// Reads the head of one HTTP/1.x request (request line and header lines) from the bytes a connection
// has received so far. Pure text work, no I/O; any thread.
//
// GET, HEAD and POST are answered alike. A body announced by a Content-Length of at most
// kMaxRequestBodyBytes is read (within the head's deadline) and dropped; a longer one, or any
// Transfer-Encoding, is refused before a byte of it is read, so a body can cost little memory and time.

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
    size_t BodyBytes = 0;   // the body that follows the head, to be read and dropped
    int RefusalStatus = 0;  // 400, 405, 413, 431 or 505
};

// The head's size limit: request line and header lines together, the blank line included.
constexpr size_t kMaxRequestHeadBytes = 32 * 1024;
// The largest body read (and dropped); a longer one is refused with 413.
constexpr size_t kMaxRequestBodyBytes = 64 * 1024;

// Parses the head at the start of `received`. `scanned` is how far an earlier call on the same,
// since grown, text looked for the head's end without finding it; it is updated, so that a head that
// arrives a byte at a time is still scanned only once.
HeadResult ParseRequestHead(std::string_view received, size_t &scanned);

// Percent-escapes decoded ("%41" -> "A"); a "%" not followed by two hex digits stays as it is.
std::string DecodePercentEscapes(std::string_view text);
