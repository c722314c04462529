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

// The visible columns of every non-blank grid row as tab-separated lines, saved as UTF-8 with a BOM and
// CR LF line ends. Nothing for no grid or a blank path. Throws std::runtime_error when the file cannot be
// written.
void SaveGridToTsv(const TStringGrid *grid, const QString &path);

// The page-load hook: console diagnostics, window.__GV, the LoadEndJS include, the page text (Memo2,
// output/text.txt), the network grid file, then the end of a waiting URL step. window.__GV and the tokens
// of LoadEndJS reach only a page that may call the bridge; any other page gets no window.__GV and runs
// LoadEndJS only when it holds no tag, each logged. Failures are logged "OnLoadEventFired Error: " +
// message and skip the rest.
void OnLoadEventFired(ScriptHost &host);
