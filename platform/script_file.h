#pragma once

#include "platform/regular_file.h"

#include <QByteArray>
#include <QString>

// The scripts the program runs as its own (include scripts, LoadEndJS, a page's execScript): each is
// opened once, judged on what was opened, and read from that same descriptor, so that nothing another
// account puts in its place between the judgement and the reading is ever read. Any thread.

// Opens `path` (symbolic links followed; relative to the current folder) and reads it whole into
// `bytes`, only when nobody but this account can have written what was opened or made the path lead to
// it: the opened file is this account's or root's and no other account may write it (its mode, its
// access list), every folder, link and entry on the way as the path names it and every folder of the
// path it resolved to (as /proc/self/fd tells) is kept from other accounts, and that resolved path
// still names the opened file. Missing when nothing is there and no other account could put anything
// there; a file missing (a dangling link among them) where another account may make it, in a folder it
// may write (the sticky bit does not keep a name nobody holds), is refused. A refusal for what another
// account could do sets `othersCanChange` to the reason, naming what lets it (as UnsafePath words it),
// and `error` to "Refused file \"<path>\": " + that reason; a file that is no regular file or is larger
// than `cap` is refused as ReadRegularFile refuses it. `error` is set for every result but Read and
// Missing.
FileReadResult ReadFileOnlyThisAccountCanChange(const QString &path, qint64 cap, QByteArray *bytes, QString *error,
                                                QString *othersCanChange);
