#pragma once

#include <QString>
#include <QStringList>

// Where the program keeps what its design keeps beside the executable: config.ini, token.txt, cmd.txt,
// the data folders, the browser profiles and the control socket. Any thread.

// What the choice of the program folder depends on.
struct ProgramFolderSources {
    QString option;        // --home DIR; empty when not given
    QString environment;   // QUORVEL_HOME; empty when unset
    QString executableDir; // the running executable's folder
    QString dataHome;      // XDG_DATA_HOME; only an absolute path counts
    QString home;          // the user's home folder
};

// The sources of this process: `option`, the environment and the executable's folder.
ProgramFolderSources ProcessProgramFolderSources(const QString &option);

// The program folder, absolute and with a trailing "/": the folder that `--home` names, else the one
// that QUORVEL_HOME names (a relative one taken from the current folder), else the executable's folder
// when the program runs from a folder of its own, else the per-user folder $XDG_DATA_HOME/quorvel
// (~/.local/share/quorvel). Creates nothing.
QString ChooseProgramFolder(const ProgramFolderSources &sources);

// True when `executableDir` holds an installed program rather than one in a folder of its own: it lies
// under /usr/, is named bin (/usr/local/bin, ~/.local/bin, /opt/x/bin), or this user cannot write it and
// it holds no start file (config.ini, token.txt, cmd.txt) of this user's: a folder with the user's own
// set-up stays the program folder, and a start on it fails when it cannot be written.
bool IsInstalledProgramFolder(const QString &executableDir);

// Why the program must not use `folder`: a folder on the way to it (judged as the local-file gate judges
// a file's path), the folder itself, one of its data folders (log/, output/, ...), the
// browser profiles' folder there, or one of the files that steer a run (config.ini, token.txt, cmd.txt)
// can be changed by another account, which could then plant a symbolic link where the program writes
// its log or rewrite its script. Each of those is judged along its resolved whole path, as UnsafePath
// does, and the folders by their default access list too (DefaultListOpenToOthers), which what the
// program makes in them inherits. Empty when none can.
QString UnsafeProgramFolder(const QString &folder);

// Why another account could change what `path` names (a folder or a file; a relative path is taken
// from the current folder), or make the path lead elsewhere: a folder, symbolic link or entry on its
// resolved way (named, with "(on the way to PATH)") or the target itself. Empty when none can, and
// when the path reaches nothing that others could put there. Any thread.
QString UnsafePath(const QString &path);
// The same for the way alone: what the path names is not judged, only every folder, symbolic link and
// entry that leads to it (or to where it would be, when it names nothing).
QString UnsafeWay(const QString &path);

// The files of the program folder that hold secrets or steer a run and that other accounts can read:
// one line for each, naming it (empty when there are none).
QStringList StartFilesOpenToOthers(const QString &folder);
