#pragma once

#include <QString>

// One step of the command script, copied by value into the list.
struct TCommandItem {
    int Kind = 0;  // one of the Cmd* kinds below
    QString Text;  // the URL, the include file name or the JavaScript line; empty for a pause
    int Value = 0; // milliseconds of a pause; 0 for every other kind
};

// The step kinds; the numbers are part of the list's meaning (3 and 4 are never made and run as no-ops).
inline constexpr int CmdUrl = 0;
inline constexpr int CmdSleep = 1;
inline constexpr int CmdInclude = 2;
inline constexpr int CmdJS = 5;
