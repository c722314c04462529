#pragma once

#include <QString>

// The program folder, with a trailing "/": config.ini, token.txt, cmd.txt, the data folders (log/, out/,
// include/, ...) and the control socket live there. The program entry names it once, before any other
// thread starts (SetAppDir); until then it is the executable's folder. Read by any thread afterwards.
QString AppDir();
// Sets the program folder (a trailing "/" is added when missing). The entry's thread, before others start.
void SetAppDir(const QString &dir);

// The folder of the running executable, with a trailing "/". Any thread.
QString ExecutableDir();

// Turns a path that may use "\" as separator (from a script, a page or a setting) into a native one.
QString NativePath(const QString &path);
