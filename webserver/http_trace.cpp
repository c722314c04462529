/*
 * Logs a UTF-8 line through Qt, converting it only when the category's debug output is on.
 */
#include "webserver/http_trace.h"

#include <QString>

Q_LOGGING_CATEGORY(lcHttpServer, "quorvel.http", QtInfoMsg)

void HttpTrace(std::string_view line)
{
    if (lcHttpServer().isDebugEnabled())
        qCDebug(lcHttpServer).noquote() << QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size()));
}
