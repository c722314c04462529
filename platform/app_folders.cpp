/*
 * Derives the program's subfolders from one base path and keeps them in globals.
 */
#include "platform/app_folders.h"

#include "platform/ui_thread.h"

QString g_ExeDir;
QString g_LogDir;
QString g_WwwFmtDir;
QString g_TmpDir;
QString g_LogChatGPTDir;
QString g_IncludeDir;
QString g_FormatDir;

void SetAppFolders(const QString &exeDir)
{
    AssertUiThread("SetAppFolders");
    // Must come first, as the folders below are built on it: "/opt/q" and "/opt/q/" both give
    // "/opt/q/".
    g_ExeDir = exeDir.endsWith(u'/') ? exeDir : exeDir + u'/';
    g_LogDir = g_ExeDir + QStringLiteral("log/");
    g_WwwFmtDir = g_ExeDir + QStringLiteral("www/fmt/");
    g_TmpDir = g_ExeDir + QStringLiteral("tmp/");
    g_LogChatGPTDir = g_ExeDir + QStringLiteral("log_chatgpt/");
    g_IncludeDir = g_ExeDir + QStringLiteral("include/");
    g_FormatDir = g_ExeDir + QStringLiteral("format/");
}
