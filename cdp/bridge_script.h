#pragma once

#include <QString>

// The page side of the "nativeHost" bridge: window.external, window.excmd, window.__GV and
// window.__external_resolve. Installed in every new document of the attached page.

// The script (UTF-8, LF line ends). Constant for the run.
extern const char *const g_BridgeScript;

// The script as each new document gets it: CRs dropped, so that its lines end alike in every build.
QString BridgeScriptSource(const QString &script);
