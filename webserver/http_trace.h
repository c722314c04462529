#pragma once

#include <QLoggingCategory>

#include <string_view>

// The local server's debugger trace: category "quorvel.http", whose debug lines are off by default
// (QT_LOGGING_RULES="quorvel.http.debug=true" shows them). Never the program log. Any thread.
Q_DECLARE_LOGGING_CATEGORY(lcHttpServer)

// Writes one 8-bit (UTF-8) trace line.
void HttpTrace(std::string_view line);
