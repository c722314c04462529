/*
 * Turns the bytes a connection has received into a checked request or a refusal status.
 * ParseRequestHead first looks for the empty line that ends the head and reports Incomplete until
 * it is there; then it splits the request line and walks the header lines, taking each off the
 * front of a view with NextLine. The views point into the caller's buffer, while the strings in
 * the result are copies. The first broken rule ends the parse through Refuse, so the order of the
 * checks decides which status a request gets.
 */
#include "webserver/http_request_head.h"

#include <algorithm>
#include <string>

namespace {

HeadResult Refuse(int status)
{
    HeadResult result;
    result.State = HeadState::Refused;
    result.RefusalStatus = status;
    return result;
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string_view TrimBlanks(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Takes the next line off `text`, without its LF and a CR before it.
std::string_view NextLine(std::string_view &text)
{
    const size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // Without an LF the whole rest is the line and the view is emptied; npos + 1 would wrap to 0,
    // leaving the text in place and a caller's loop without an end.
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line;
}

bool IsTokenChar(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7F && std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

// Whether a comma-separated header value holds `token` (Connection: keep-alive, Upgrade).
bool ListHasToken(std::string_view value, std::string_view token)
{
    while (!value.empty()) {
        const size_t comma = value.find(',');
        // Whole items are compared, so "close" is found in "foo, Close" but not in "closed".
        if (SameAsciiText(TrimBlanks(value.substr(0, comma)), token))
            return true;
        value.remove_prefix(comma == std::string_view::npos ? value.size() : comma + 1);
    }
    return false;
}

// The path of a request target: origin form ("/a/b?q") or absolute form ("http://host/a/b?q").
bool TargetPath(std::string_view target, std::string_view &path)
{
    for (std::string_view scheme : {"http://", "https://"}) {
        if (target.size() >= scheme.size() && SameAsciiText(target.substr(0, scheme.size()), scheme)) {
            const size_t slash = target.find('/', scheme.size());
            target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
            break;
        }
    }
    if (target.empty() || target.front() != '/')
        return false;
    // The query is cut off before the escapes are decoded, so a "%3F" in the path ends up as a
    // plain "?" there and does not end it.
    path = target.substr(0, target.find_first_of("?#"));
    return true;
}

} // namespace

std::string DecodePercentEscapes(std::string_view text)
{
    std::string decoded;
    decoded.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = HexValue(text[i + 1]);
            const int low = HexValue(text[i + 2]);
            if (high >= 0 && low >= 0) {
                decoded.push_back(static_cast<char>(high * 16 + low));
                // Steps over both digits; the result is not decoded again, so "%2541" gives "%41".
                i += 2;
                continue;
            }
        }
        decoded.push_back(text[i]);
    }
    return decoded;
}

HeadResult ParseRequestHead(std::string_view received, size_t &scanned)
{
    // Empty lines before a request line are tolerated (some clients send one after a body).
    size_t start = 0;
    while (start < received.size() && (received[start] == '\r' || received[start] == '\n'))
        ++start;

    // The head ends at the first empty line: LF, optional CR, LF.
    size_t end = std::string_view::npos;
    // Resuming at `scanned` is enough because the test looks back from an LF: an ending split
    // between two reads is found when its last LF arrives. Starting no earlier than start + 1
    // keeps received[i - 1] inside the head.
    for (size_t i = std::max(scanned, start + 1); i < received.size(); ++i) {
        if (received[i] != '\n')
            continue;
        if (received[i - 1] == '\n' || (received[i - 1] == '\r' && i >= start + 2 && received[i - 2] == '\n')) {
            end = i + 1;
            break;
        }
    }
    if (end == std::string_view::npos) {
        scanned = received.size();
        // An unfinished head over the limit is refused at once, so a client that never sends the
        // empty line cannot make the buffer grow without end.
        return received.size() - start > kMaxRequestHeadBytes ? Refuse(431) : HeadResult{};
    }
    if (end - start > kMaxRequestHeadBytes)
        return Refuse(431);

    std::string_view head = received.substr(start, end - start);
    const std::string_view requestLine = NextLine(head);

    const size_t firstSpace = requestLine.find(' ');
    const size_t lastSpace = requestLine.rfind(' ');
    if (firstSpace == std::string_view::npos || lastSpace == firstSpace)
        return Refuse(400);
    const std::string_view method = requestLine.substr(0, firstSpace);
    // Everything between the first and the last space; a target with a space of its own is refused
    // below.
    const std::string_view target = requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1);
    const std::string_view version = requestLine.substr(lastSpace + 1);
    if (method.empty() || !std::all_of(method.begin(), method.end(), IsTokenChar))
        return Refuse(400);
    // Text that is not HTTP at all gets 400, a well-formed but unsupported version such as
    // "HTTP/2.0" gets 505.
    if (version.substr(0, 5) != "HTTP/")
        return Refuse(400);
    if (version != "HTTP/1.1" && version != "HTTP/1.0")
        return Refuse(505);
    std::string_view path;
    if (target.find(' ') != std::string_view::npos || !TargetPath(target, path))
        return Refuse(400);
    if (method != "GET" && method != "HEAD" && method != "POST")
        return Refuse(405);

    HeadResult result;
    result.Request.Command = std::string(method);
    result.Request.Document = DecodePercentEscapes(path);
    // HTTP/1.1 keeps the connection open unless told otherwise, HTTP/1.0 closes it unless asked to
    // keep it; a Connection header can change either.
    bool keepAlive = version == "HTTP/1.1";
    std::string_view contentLength;
    while (!head.empty()) {
        const std::string_view line = NextLine(head);
        if (line.empty())
            break;
        // Folded continuation lines are obsolete; a server may refuse them.
        if (line.front() == ' ' || line.front() == '\t')
            return Refuse(400);
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0)
            return Refuse(400);
        const std::string_view name = line.substr(0, colon);
        if (!std::all_of(name.begin(), name.end(), IsTokenChar))
            return Refuse(400);
        const std::string_view value = TrimBlanks(line.substr(colon + 1));
        if (SameAsciiText(name, "Transfer-Encoding"))
            return Refuse(413);
        if (SameAsciiText(name, "Content-Length")) {
            if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
                return Refuse(400);
            // A repeated length must match as text, so "5" and "05" conflict. Two different
            // lengths would leave it unclear where the next request begins.
            if (!contentLength.empty() && contentLength != value)
                return Refuse(400);
            contentLength = value;
            size_t length = 0;
            for (const char digit : value) {
                length = length * 10 + static_cast<size_t>(digit - '0');
                // Checked after each digit, so `length` cannot overflow however many digits come:
                // "65537" reaches 6553, then 65537, and is refused.
                if (length > kMaxRequestBodyBytes)
                    return Refuse(413);
            }
            result.BodyBytes = length;
        }
        if (SameAsciiText(name, "Connection")) {
            // "close" is looked for first and wins when one value lists both.
            if (ListHasToken(value, "close"))
                keepAlive = false;
            else if (ListHasToken(value, "keep-alive"))
                keepAlive = true;
        }
        result.Request.RawHeaders.emplace_back(std::string(name), std::string(value));
    }

    result.State = HeadState::Complete;
    result.KeepAlive = keepAlive;
    // Counted from the front of `received`, so the empty lines skipped before the request line are
    // included.
    result.Consumed = end;
    // The next head on this connection is searched from its own beginning.
    scanned = 0;
    return result;
}
