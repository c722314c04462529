#pragma once

#include <QString>

// The folder of the running executable, with a trailing "/". The program keeps its data folders
// (log/, out/, include/, ...) and config.ini beside the executable. Any thread.
QString AppDir();

// Turns a path that may use "\" as separator (from a script, a page or a setting) into a native one.
QString NativePath(const QString &path);
