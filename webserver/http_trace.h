#pragma once

#include <QLoggingCategory>

#include <concepts>
#include <string_view>

// The local server's debugger trace: category "quorvel.http", whose debug lines are off by default
// (QT_LOGGING_RULES="quorvel.http.debug=true" shows them). Never the program log. Any thread.
Q_DECLARE_LOGGING_CATEGORY(lcHttpServer)

// Writes one 8-bit (UTF-8) trace line.
void HttpTrace(std::string_view line);

// Writes the line `makeLine()` returns, built only when trace lines are shown: a request would otherwise
// pay for texts nobody reads.
template <std::invocable MakeLine> void HttpTrace(MakeLine &&makeLine)
{
    if (lcHttpServer().isDebugEnabled())
        HttpTrace(std::string_view(makeLine()));
}
