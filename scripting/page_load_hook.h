#pragma once

#include "scripting/script_host.h"

#include <QString>
#include <QStringList>

class TStringGrid;

// What runs after every page load in the DevTools-controlled browser. UI thread only.

// The text of the last loaded page, every line end CR LF. Written by OnLoadEventFired (UI thread); lives
// for the process.
extern QString g_LastPageText;

// The file beside output/text.txt that holds the network grid of the last load.
inline constexpr const char *kNetworkGridFileName = "network.tsv";

// The script that rebuilds window.__GV from the token lines (lines without a name are skipped).
QString BuildGlobalVarsScript(const QStringList &tokens);

// Line ends made CR LF (CR LF, lone CR and lone LF alike).
QString NormalizeLineEnds(const QString &text);

// The same for a text that arrives in parts: a CR at the end of one part waits for the next, which may
// begin with its LF.
class LineEndNormalizer
{
public:
    // `part` with its line ends made CR LF, less a CR it ends with.
    QString Feed(const QString &part);
    // The same, added to the end of `out`.
    void FeedInto(QStringView part, QString &out);
    // What a last CR still owes: CR LF, or nothing.
    QString Finish();

private:
    bool pendingCr_ = false;
};

// The visible columns of every non-blank grid row as tab-separated lines, saved as UTF-8 with a BOM and
// CR LF line ends, in place of the old file only once written whole. Nothing for no grid or a blank path.
// Throws std::runtime_error ("Cannot write file ...: " + the system's reason) when the file cannot be
// written; the old file then stays as it was.
void SaveGridToTsv(const TStringGrid *grid, const QString &path);

// The page's text read in parts straight into a new <outputDir>text.txt (line ends CR LF), then kept in
// g_LastPageText and shown in Memo2; with a `grid`, its requests into a new network grid file beside it.
// The two files of one page replace the old ones together, once both are whole. A text that cannot be
// read ("CaptureCurrentPageSnapshot Error: " + why) leaves both old files, Memo2 and g_LastPageText as
// they were, noted as an output not written; a file that cannot be written throws std::runtime_error and
// leaves them too.
void CapturePageText(ScriptHost &host, const QString &outputDir, const TStringGrid *grid = nullptr);

// The page-load hook: console diagnostics, window.__GV, the LoadEndJS include, the page text (Memo2,
// output/text.txt), the network grid file, then the end of a waiting URL step. window.__GV and the tokens
// of LoadEndJS reach only a page that may call the bridge; any other page gets no window.__GV and runs
// LoadEndJS only when it holds no tag, each logged. The page text is read in parts straight into a new
// output/text.txt, which replaces the old one only once whole: a text that cannot be read
// ("CaptureCurrentPageSnapshot Error: " + why) leaves the old files, Memo2 and g_LastPageText as they were
// and the hook goes on. Other failures are logged "OnLoadEventFired Error: " + message and skip the rest;
// a file that could not be written ends the waiting step at once. An output file that is not written is
// noted for the exit status (NoteOutputNotWritten). An unattended run stops at the current step when
// LoadEndJS could not be read at all (missing, refused, a name outside include/), and the hook ends there.
// Once an unattended run has stopped at a failed step, and on the browser's error page in place of a page
// it refused, a load runs none of this. Once the hook has dealt with the page's text, an end of the list
// that waited for it goes on (PageTextHandled).
void OnLoadEventFired(ScriptHost &host);
