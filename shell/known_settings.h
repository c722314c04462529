#pragma once

#include "platform/ini_file.h"

#include <QString>
#include <QStringList>

#include <vector>

// What config.ini may hold: the sections and keys the program knows, and the lines of a file that nobody
// reads, named so that a misspelt key or a key put before its section does not steer a run unseen. Any
// thread (it reads nothing but its arguments).

// Every [Section] of config.ini and its keys that the program knows: those it reads, and those it keeps
// without effect (the README's table of settings). Section and key names as the program spells them.
struct KnownSettingSection {
    QString Section;
    QStringList Keys;
};
const std::vector<KnownSettingSection> &KnownSettings();

// One line for each line of the settings file (`lines`, named `fileName`) that nobody reads, in file order:
// a key before any section, a section or key the program does not know (with the known name it most
// likely misspells), a section or key that comes again after its first (the first is the one read), and
// a line that is neither a section, a key nor a comment. Names only, never a value: a value may be a
// secret. "config.ini: line 5: [Browser] AutoStartCPD is not a setting the program knows (did you mean
// AutoStartCDP?); it is ignored".
QStringList UnreadSettingLines(const std::vector<IniLineSeen> &lines, const QString &fileName);
