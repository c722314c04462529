#pragma once

#include <QByteArray>
#include <QString>

// Replaces a whole file so that readers see either the old or the new content, never a half-written
// one: the bytes go to a temporary file beside it, are flushed, and the temporary file is renamed over
// the target. An existing file keeps its mode (and its owner, where the process may set it); a new one
// gets 0666 less the umask. Any thread; two writers of one file race (the last rename wins).
bool ReplaceFileAtomically(const QString &path, const QByteArray &bytes, QString *error);
