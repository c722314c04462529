#pragma once

#include <QString>

// What the program tells whoever started it: its exit status, and the start-up errors on standard
// error as well as in the log (a run whose log folder is unusable has no other place to say why).

// Exit statuses. An unattended run ([Browser] Quit=1) ends by itself with one of the first six; when
// several apply, the lower line of this list but 0 wins (a start failure over a stopped run, that over
// an output not written).
inline constexpr int kExitDone = 0;             // the run ended normally: every step ran, every output written
inline constexpr int kExitFatal = 1;            // a fatal error ended the program
inline constexpr int kExitUsage = 2;            // the command line was not understood
inline constexpr int kExitStartFailed = 3;      // the run could not start (log folder, settings, browser)
inline constexpr int kExitRunIncomplete = 4;    // not every step ran: a step failed or the browser was lost
inline constexpr int kExitOutputNotWritten = 5; // every step ran, but an output file could not be written
inline constexpr int kExitAlreadyRunning = 6;   // another instance runs on the same program folder
// Ended by signal N (SIGTERM, SIGINT, SIGHUP): 128 + N.
inline constexpr int kExitSignalBase = 128;

// The status that a run's end gives.
int RunExitStatus(bool startFailed, bool runIncomplete, bool outputNotWritten);

// The one line a run that ends with a status other than 0 (and 1, which says its own) writes to standard
// error, without the "quorvel: " that EchoExitLine puts before it: what the status means and `reason`
// (why the run could not start, the step that first failed, the output first not written), or the signal
// that stopped it. Line breaks in the reason become blanks, and a long reason is cut.
QString ExitLine(int status, int signal, const QString &reason);
void EchoExitLine(const QString &line);

// A start-up error: logged, and written to standard error as "quorvel: " + the line.
void ReportStartupError(const QString &line);
// Only the standard error part, for a line that is already in the log.
void EchoStartupError(const QString &line);
