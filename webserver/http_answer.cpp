/*
 * Turns a handler's response, or a bare refusal status, into the bytes of one answer. MakeAnswer
 * first moves a single body out of the response and then writes the head, because Content-Length
 * is measured on the body the answer now holds. MakeRefusal takes the same path with the reason
 * phrase as its text, so 400 carries "Bad Request" and a length of 11.
 */
#include "webserver/http_answer.h"

#include <algorithm>

namespace {

struct Reason {
    int Status;
    std::string_view Phrase;
};
constexpr Reason kReasons[] = {
    {200, "OK"},
    {400, "Bad Request"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {413, "Payload Too Large"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {503, "Service Unavailable"},
    {505, "HTTP Version Not Supported"},
};

std::string StatusLine(int status)
{
    std::string line = "HTTP/1.1 " + std::to_string(status) + " ";
    line += ReasonPhrase(status);
    line += "\r\n";
    return line;
}

} // namespace

std::string_view ReasonPhrase(int status)
{
    for (const auto &reason : kReasons) {
        if (reason.Status == status)
            return reason.Phrase;
    }
    // A status outside the table still gets a whole status line, such as "HTTP/1.1 204 Unknown".
    return "Unknown";
}

std::string_view HttpAnswer::Body() const
{
    if (!Stream)
        return Text;
    const size_t size = static_cast<size_t>(Stream->GetSize());
    // Without this check a start past the end would make the subtraction below wrap around; size
    // 10 with start 4 leaves 6 bytes.
    if (StreamStart >= size)
        return {};
    return {reinterpret_cast<const char *>(Stream->Memory()) + StreamStart, size - StreamStart};
}

// Body() sees only the stream and the text, so a kept file has to be asked first.
size_t HttpAnswer::BodySize() const { return File ? File->Size : Body().size(); }

HttpAnswer MakeAnswer(HttpResponseInfo &response, bool headOnly, bool keepAlive)
{
    HttpAnswer answer;
    std::string contentType = response.ContentTypeHeader();
    if (response.ContentFile) {
        answer.File = std::move(response.ContentFile);
    } else if (response.ContentStream) {
        answer.Stream = std::move(response.ContentStream);
        // The body begins at the stream's current position, so a handler that has just written it
        // must rewind it; a negative position counts as 0.
        answer.StreamStart = static_cast<size_t>(std::max<int64_t>(answer.Stream->GetPosition(), 0));
    } else {
        answer.Text = std::move(response.ContentText);
        // A text the handler gave no type is plain text.
        if (contentType.empty() && !answer.Text.empty())
            contentType = "text/plain";
    }

    answer.Head = StatusLine(response.ResponseNo);
    if (!contentType.empty())
        answer.Head += "Content-Type: " + contentType + "\r\n";
    answer.Head += "Content-Length: " + std::to_string(answer.BodySize()) + "\r\n";
    // HTTP/1.1 connections persist by default, so only closing is announced.
    if (!keepAlive)
        answer.Head += "Connection: close\r\n";
    answer.Head += "\r\n";
    answer.HeadOnly = headOnly;
    answer.Close = !keepAlive;
    return answer;
}

HttpAnswer MakeRefusal(int status)
{
    HttpResponseInfo response;
    response.ResponseNo = status;
    response.ContentText = std::string(ReasonPhrase(status));
    return MakeAnswer(response, false, false);
}
