#pragma once

#include <QString>

#include <chrono>
#include <vector>

// The page tools of the DevTools-controlled browser that the bridge and the step runner call: captures,
// downloads, program runs, the DevTools window, closing the session and PDF text. UI thread.

// Captures of the attached page, written later by ProcessCDPMessage when the reply arrives; each request
// stays pending (g_PendingCaptures) until its own reply, or fails: not answered within ReplyTimeout of its
// send, or its page gone before it was made (a capture is of the page that asked for it, or nothing). An
// empty path means out/output.pdf (out/output.png) in the program folder; a relative path is taken from
// out/; the extension is forced. A capture that cannot be asked for (a path that paths may not hold or that
// leads out of the program folder, a send that fails) is logged "PDF not saved: " ("PNG not saved: ") +
// path + why and noted as an output not written. Nothing is thrown.
void SaveToPDF(const QString &path);
void SaveToPNG(const QString &path);

// How a wait for the captures on their way ended: every one answered (written or failed, each said), the
// wait's bound reached with some still pending, the browser lost, the page crashed, no connection to wait
// on, or a stop request came.
enum class CaptureWaitEnd { AllAnswered, BoundReached, BrowserLost, PageCrashed, NoConnection, StopRequest };

// Waits, at most `bound` and handling the window's events meanwhile, for the captures on their way
// (g_PendingCaptures) to be answered, each also within its own bound (ReplyTimeout from its send, after
// which it fails and the next goes out). It ends at once when the browser is lost or the page has
// crashed, and when a stop request comes unless `throughStopRequest`. What is still pending stays so.
CaptureWaitEnd WaitForPendingCaptures(std::chrono::milliseconds bound, bool throughStopRequest);

// The file a capture is written to, as SaveToPDF/SaveToPNG resolve it (ResolveOutputPath: a relative path
// is taken from out/); empty when the path holds a character that paths may not contain. Throws
// std::invalid_argument, saying why, for a relative path that leads out of the program folder. Creates the
// folders the way the captures do.
QString ResolveCapturePath(const QString &path, const QString &defaultName, const QString &extension);

// Starts a program (never through a shell) and returns at once: true when it was started. A name
// without a folder is looked for beside the executable (also with ".exe" added), then on PATH.
// `arguments` is split at blanks, double quotes grouping. Throws std::invalid_argument for a name that
// holds a character that paths may not contain.
bool RunProgram(const QString &program, const QString &arguments);

// The argument vector of an argument text: split at blanks and tabs; double quotes group blanks into one
// argument and are dropped.
std::vector<QString> SplitProgramArguments(const QString &arguments);

// The largest file DownloadFile writes by default: [Browser] MaxDownloadMB of config.ini (a value below 1
// keeps the default), which the configuration keeps and the caller passes in.
inline constexpr int kDefaultDownloadMaxMB = 1024;
inline constexpr qint64 kDefaultDownloadMaxBytes = qint64(kDefaultDownloadMaxMB) << 20;

// Fetches an http or https address into a file (a relative path is taken from out/ in the program folder,
// which is made for a bare name; a path that leads out of the program folder is refused) and returns when
// the download has ended: empty when the file was written whole, otherwise why not. A download that is not
// written (an error status such as 404, a body longer than `maxBytes`, an answer broken off, a disk that
// refuses it, a stop) leaves the old file as it was, is logged and is noted as an output not written.
QString DownloadFile(const QString &url, const QString &path, qint64 maxBytes);

// The captures a page asked for before the end are written before the session closes: the close (`who`
// names it in its log lines) waits for them, at most ReplyTimeout in all (each also within its own
// bound); a stop request that came before or comes meanwhile lets them come (the log says it came); the
// browser's loss and the page's crash end the wait at once. Each capture that did not come is logged and
// noted as an output not written. UI thread.
void FinishPendingCaptures(const QString &who);

// Waits for the PDF and PNG captures still on their way (FinishPendingCaptures), asks the browser to close
// the attached page, stops the reader, closes the DevTools connection and posts WM_APP_CLOSE to the main
// window. Never throws.
void CloseBrowserAndExit();

// Brings the launched browser's window to the front and types F12 into it. Never throws.
void ShowDevTools();

// The PDF tools answer a JSON object whose first member is "ok". The text file of SavePDFText (and of
// PDFtoText and OpenPDF2) goes where ResolveOutputPath says: a relative path is taken from out/.
QString GetPDFText();
QString SavePDFText(const QString &path);
QString OpenPDF(const QString &path, const QString &sessionId);
QString OpenPDF2(const QString &path1, const QString &path2, const QString &sessionId);
QString PDFtoText(const QString &path1, const QString &path2, const QString &sessionId);
