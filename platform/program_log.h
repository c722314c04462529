#pragma once

#include <QString>

#include <atomic>
#include <functional>

// The program log: one time-stamped line per event, appended to the day's file log/yyyymmdd.txt,
// and echoed to the main window's status bar. Safe to call from any thread.

// Lines reach the day's file only while this is not 0. Set by the main window's construction
// (1 before the file opens, then [Browser] SaveLog); read by every thread that logs.
extern std::atomic<int> g_SaveLog;

// Writes one line; never raises and never blocks on the UI thread. A line the file cannot take (a full
// disk) is left out whole, never cut: the first such loss is said on standard error, and the next line
// that reaches the file is preceded by one that counts the lines lost.
void AppendLog(const QString &text);
// The same for the day's file alone, without the status-bar echo: for what the libraries print.
void AppendLogFileOnly(const QString &text);

// What a line may show of a text from outside (a page's call, a browser's message): its first
// kLogExcerptChars characters, and its length when it was longer. Such a text is as large as a page
// makes it; held whole, every line of it would cost the program and the disk that much again.
constexpr int kLogExcerptChars = 256;
QString LogExcerpt(const QString &text);

// Opens (creating it empty and private when missing) the file that AppendLog appends to, replacing any
// open one. A symbolic link in its place, or a file of another account, is refused; false with the
// reason in `error` (naming the file) when it cannot be opened.
bool OpenLogFile(const QString &path, QString *error = nullptr);
// Releases the log file; later lines reach the status bar only.
void CloseLogFile();
bool IsLogFileOpen();

// The status-bar echo. The sink is called on the thread that owns `context` (the UI thread): directly
// when AppendLog runs there, through a queued call otherwise. An empty sink removes it.
class QObject;
void SetLogStatusSink(QObject *context, std::function<void(const QString &)> sink);

// The local time as the log writes it: "yyyy/mm/dd hh:nn:ss:zzz".
QString LogTimeStamp();

// Saves an AI answer as prefix + "_" + yyyymmddhhnnsszzz + ".txt" under `folder`: the text and CR LF,
// UTF-8 without BOM, mode 0600. Creates the folder (0700) when missing and never replaces a file written earlier in the
// same millisecond (the later one gets "_2", "_3", ... before ".txt"). Throws std::runtime_error on failure.
// Returns the path written.
QString SaveChatGPTLogFile(const QString &folder, const QString &prefix, const QString &text);
