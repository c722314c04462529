#pragma once

#include <QString>

// The program's folders, each with a trailing "/". Set once by the main window's construction on the
// UI thread (g_ExeDir first, then the rest from it) before any other thread starts; read-only afterwards,
// by any thread. Empty before construction; they live until the process ends.
extern QString g_ExeDir;        // the program folder (AppDir()): config.ini, token.txt, cmd.txt
extern QString g_LogDir;        // log/: the daily log files
extern QString g_WwwFmtDir;     // www/fmt/: output of the web-app generator
extern QString g_TmpDir;        // tmp/: templates of the web-app generator
extern QString g_LogChatGPTDir; // log_chatgpt/: saved AI answers
extern QString g_IncludeDir;    // include/: scripts of the command runner and native commands
extern QString g_FormatDir;     // format/: native commands

// Sets g_ExeDir to `exeDir` (a trailing "/" is added when missing) and every other folder from it.
// Creates nothing.
void SetAppFolders(const QString &exeDir);
