/*
 * Compares header names without regard to ASCII case for request lookups, and builds the
 * Content-Type value of an answer.
 */
#include "webserver/http_exchange.h"

bool SameAsciiText(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // Folds A to Z alone, whatever the locale; other bytes must match exactly.
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

std::string HttpRequestInfo::HeaderValue(std::string_view name) const
{
    for (const auto &[key, value] : RawHeaders) {
        if (SameAsciiText(key, name))
            return value;
    }
    return {};
}

std::string HttpResponseInfo::ContentTypeHeader() const
{
    // A CharSet without a ContentType is ignored.
    if (ContentType.empty())
        return {};
    if (CharSet.empty())
        return ContentType;
    return ContentType + "; charset=" + CharSet;
}
