#pragma once

#include <QString>
#include <QStringList>

// What a start needs, judged before anything of the application is made: Qt ends the process (SIGABRT,
// no log) when the display it is told of does not answer, and an unattended run that cannot do its job
// should say so before an embedded browser, Qt's own settings or a browser profile are made. The process's
// main thread, before the QApplication exists.

// Where the windows go.
enum class DisplayChoice {
    Given,         // a display that answers, or a platform the user named (QT_QPA_PLATFORM): Qt's to use
    NoDisplay,     // neither DISPLAY nor WAYLAND_DISPLAY: the program runs without a window
    DeadOffscreen, // a display that does not answer, in an unattended run: the run goes on without a window
    DeadRefused,   // a display that does not answer, in a run someone should see: the start ends (status 3)
};

struct DisplayJudgment {
    DisplayChoice choice = DisplayChoice::Given;
    QString line; // for a display that does not answer: which one, and what follows
};

// Judges DISPLAY and WAYLAND_DISPLAY as they are now; `unattended` is [Browser] Quit=1.
DisplayJudgment JudgeDisplay(bool unattended);

// Makes the choice Qt's: QT_QPA_PLATFORM=offscreen where the program runs without a window.
void ApplyDisplayChoice(const DisplayJudgment &judgment);

// The line that tells of a command script with nothing to run: missing, or holding no step.
QString NoStepsLine(const QString &cmdPath, bool missing);

// Why no start of `programFolder` (ending with "/") can go on: a config.ini that is there but cannot be
// read (not a regular file, larger than kIniFileCap, unreadable). Its defaults would run in its place, and
// whether the run is unattended ([Browser] Quit) cannot be known, so an unattended job would never end.
// Empty when the file was read or is missing.
QString UnreadableSettingsRefusal(const QString &programFolder);

// Why the unattended run ([Browser] Quit=1) of `programFolder` (ending with "/") cannot do its job, from
// config.ini, token.txt and cmd.txt alone: a token.txt that is there but cannot be read, a command script
// that cannot be read, or, when the session starts by itself ([Browser] AutoStartCDP=1), none with a step
// to run. Empty when it can, and for a run that is not unattended (a run that waits for `quorvel --post
// init-cdp` is judged when that comes).
QString UnattendedStartRefusal(const QString &programFolder);

// The warnings a start logs first: the files of `programFolder` that hold tokens or steer the run, and
// the day's log at `logPath`, when other accounts can read them (left as their user set them), and a run
// as root, whose browsers have no sandbox. Each line begins "Warning: ".
QStringList StartWarnings(const QString &programFolder, const QString &logPath);

// The day's log of `programFolder`.
QString DayLogPath(const QString &programFolder);

// Appends `lines` to the day's log of `programFolder` ahead of the main window (which opens the log itself
// later). A log that cannot be opened takes nothing: the caller says the same on standard error.
void LogAheadOfTheWindow(const QString &programFolder, const QStringList &lines);
