#pragma once

#include "beside/beside_file.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

// Replaces a whole file so that readers see either the old or the new content, never a half-written
// one: the bytes go to a temporary file beside it, are flushed, and the temporary file is renamed over
// the target. An existing file keeps its mode (and its owner, where the process may set it); a new one
// gets `newFileMode` (0666: what the user's umask leaves of it; 0600 for a file that holds secrets).
// Any thread; two writers of one file race (the last rename wins).
bool ReplaceFileAtomically(const QString &path, const QByteArray &bytes, QString *error, unsigned newFileMode = 0666);

// The same for content that arrives in parts: Open makes the temporary file beside `path`, Write appends
// to it, Commit flushes it and renames it over the target. Until Commit has succeeded the target is
// untouched; a writer destroyed (or failed) before that removes its temporary file. Seal does all of
// Commit that can fail but the rename, so that several files can be made ready first and then swapped in
// together. A target that is a folder is refused at Open. The temporary file is a file beside the target
// (beside/beside_file.h), marked while it is written, so that RemoveStaleTempFiles can tell it from one
// that a killed writer left. Errors are the system's text for the failing call ("No space left on
// device"). One thread at a time.
class AtomicFileWriter
{
public:
    AtomicFileWriter();
    ~AtomicFileWriter();
    AtomicFileWriter(const AtomicFileWriter &) = delete;
    AtomicFileWriter &operator=(const AtomicFileWriter &) = delete;

    bool Open(const QString &path, QString *error, unsigned newFileMode = 0666);
    bool Write(const char *data, size_t size, QString *error);
    bool Write(const QByteArray &bytes, QString *error)
    {
        return Write(bytes.constData(), static_cast<size_t>(bytes.size()), error);
    }
    bool Seal(QString *error);
    // Starts writing the bytes out without waiting: files sealed one after the other are all started
    // first, and their flushes share the disk's work rather than each waiting in turn.
    void StartFlush() { file_.StartFlush(); }
    // Without `flushFolder`, the folder is flushed by the caller, once for the files swapped in together
    // (FlushFolderOf). A folder whose flush fails is a failure too ("put in place, but the disk did not
    // confirm it: ..."), with Committed() true.
    bool Commit(QString *error, bool flushFolder = true);
    bool Committed() const { return file_.Committed(); }
    // Drops the temporary file; the target stays as it was.
    void Discard();

private:
    bool Fail(int err, QString *error);

    BesideFile file_;
    bool sealed_ = false;
    bool exists_ = false;
    unsigned mode_ = 0;
    unsigned uid_ = 0;
    unsigned gid_ = 0;
};

// What a writer says of a file it put in place whose folder the disk did not confirm (`err`): the file
// is there, but a crash may still take it back, so it counts as not written, everywhere alike.
QString NotConfirmed(int err);

// Flushes the folder that holds `path` after commits that left it to the caller. A failure is one to
// report as for a file not written: the files are in place, but a crash may still take them back.
bool FlushFolderOf(const QString &path, QString *error);

// Removes from `folder` (not its subfolders) the temporary files of writers that were killed before they
// finished: files beside a target that no living writer holds. Returns their names.
QStringList RemoveStaleTempFiles(const QString &folder);
