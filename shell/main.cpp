#include "platform/app_paths.h"
#include "platform/program_log.h"

#include <QCoreApplication>
#include <QDate>
#include <QDir>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QDir().mkpath(AppDir() + QStringLiteral("log"));
    g_SaveLog = 1;
    OpenLogFile(AppDir() + QStringLiteral("log/") + QDate::currentDate().toString(QStringLiteral("yyyyMMdd")) + QStringLiteral(".txt"));
    AppendLog(QStringLiteral("Quorvel started"));
    std::printf("Quorvel: the program log works (%slog/).\n"
                "Not built yet: the main window, the DevTools session and the command runner,\n"
                "so no command script can run yet.\n",
                qPrintable(AppDir()));
    CloseLogFile();
    return 0;
}
