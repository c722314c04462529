/*
 * Gives tests file and event-loop helpers that take std::string paths and convert them for Qt; a
 * failed open is not reported, and reads as empty content.
 */
#pragma once

#include "tests/support/subprocess.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDate>
#include <QElapsedTimer>
#include <QFile>
#include <QString>

#include <string>

namespace shelltest {

inline QString Q(const std::string &s) { return QString::fromStdString(s); }

inline void WriteFile(const std::string &path, const QByteArray &bytes)
{
    QFile file(Q(path));
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(bytes);
}

inline QByteArray ReadFile(const std::string &path)
{
    QFile file(Q(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The day's program log of the folder.
inline QString DayLog(const testsupport::TempDir &dir)
{
    // The date is taken at each call, so after midnight this reads the new day's file.
    return QString::fromUtf8(
        ReadFile(dir / ("log/" + QDate::currentDate().toString("yyyyMMdd").toStdString() + ".txt")));
}

// Processes events until `ready` holds or `timeout` passes.
template <typename Pred> bool PumpUntil(Pred ready, std::chrono::milliseconds timeout = testsupport::kPatience)
{
    QElapsedTimer clock;
    clock.start();
    while (!ready()) {
        // Reached only once ready() has failed, so a condition that already holds succeeds even
        // with a zero timeout.
        if (clock.elapsed() > timeout.count())
            return false;
        // Returns as soon as no events are pending: 20 ms is a cap, not a pause.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

} // namespace shelltest
