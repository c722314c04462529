#pragma once

#include <QString>

// The address rules of the embedded browser's toolbar and navigation events. Any thread (pure).

// True when the trimmed, lower-cased address begins with a scheme the embedded browser never shows
// ("view-source:", "devtools:", "edge:", "chrome:", "javascript:").
bool IsRefusedAddress(const QString &address);

// The address the Open button navigates to for a chosen file: "file:///" and the path with "\" as "/".
QString OpenedFileUrl(const QString &path);
