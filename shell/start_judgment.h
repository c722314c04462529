#pragma once

#include <QString>
#include <QStringList>

#include <stop_token>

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
    Stopped,       // a stop was requested while the display was asked: the start ends by that stop
};

struct DisplayJudgment {
    DisplayChoice choice = DisplayChoice::Given;
    QString line; // for a display that does not answer: which one, and what follows
    // The variables (DISPLAY, WAYLAND_DISPLAY) that name a display that gave no answer: the run goes on as
    // if they were not set, so that nothing of it (Qt, its browser, a program it starts) asks that display
    // again, which might hold it for ever.
    QStringList unanswered;
};

// Judges DISPLAY and WAYLAND_DISPLAY as they are now; `unattended` is [Browser] Quit=1. A display that
// takes the connection and never answers is waited for at most 10 s (and said to be waited for, on
// standard error with the program folder, once it is silent for a second), then judged as one nobody
// serves; a stop requested through `stop` ends the wait at once (Stopped).
DisplayJudgment JudgeDisplay(bool unattended, const std::stop_token &stop = {});

// Makes the choice Qt's and the run's: QT_QPA_PLATFORM=offscreen where the program runs without a window,
// and the variables of the displays that gave no answer unset. The entry's thread, before Qt starts.
void ApplyDisplayChoice(const DisplayJudgment &judgment);

// True when the external browser has a display to show its window on: DISPLAY or WAYLAND_DISPLAY is set
// (after ApplyDisplayChoice, only to one that answered). Without one a windowed browser ends at once.
bool DisplayForTheBrowser();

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
