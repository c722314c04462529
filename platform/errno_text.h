#pragma once

#include <QString>

#include <cstring>

// The system's reason for the errno value `err`, as strerror gives it. Its own header, so that the
// lowest file writers can name a failure without the text helpers, which write files through them.
inline QString ErrnoText(int err) { return QString::fromLocal8Bit(std::strerror(err)); }
