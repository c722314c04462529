#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Turning a downloaded disclosure archive into text files: the archive's entries go to <zip folder>/work/,
// the text of every HTML file among them to <zip folder>/text/ (its path under work/ plus ".txt").
// Both folders are shared by all downloads and never emptied. UI thread (nothing is locked).

// What one archive may unpack to. A small archive can hold gigabytes that compress to almost nothing, so
// the bytes actually written are counted, whatever the archive declares.
struct ZipTextLimits {
    qint64 extractBytes = qint64(1024) << 20; // all entries together
    qint64 htmlBytes = qint64(64) << 20;      // one HTML file, which is read whole into memory
    qint64 entries = 100000;                  // file entries
};

// Bytes to text by their byte-order mark (UTF-8, UTF-16 LE or BE); without one, UTF-8.
QString DecodeTextBytes(const QByteArray &bytes);

// The plain text of an HTML text: scripts and styles dropped, line-ending tags turned into line breaks,
// other tags removed, the common entities decoded (each once: "&amp;lt;" is "&lt;"), blanks folded, blank
// lines dropped, ends trimmed. Linear in the text's length, worked in the text's own buffer.
QString HtmlToText(QString html);

// Creates the folder of `filePath` with all missing levels. False with `error` set when that fails.
bool EnsureParentDirectory(const QString &filePath, QString *error);

// Writes the text of the HTML file `htmlPath` to textRoot + (its path under workRoot, else its bare
// name) + ".txt", UTF-8 without a byte-order mark, replacing a text of that name only once it is written
// whole. Both roots end in "/". False with `error` set, also for a file larger than `maxBytes`.
bool ConvertHtmlFileToText(const QString &workRoot, const QString &textRoot, const QString &htmlPath, QString *error,
                           qint64 maxBytes = ZipTextLimits().htmlBytes);

// The name every unpack stage folder begins with, beside the work folder (in output/). A killed unpack
// leaves its stage behind; the next start removes it.
inline constexpr QLatin1String kUnpackStagePrefix(".unpack-");

// Extracts every file entry of the ZIP file into <its folder>/work/ and converts each HTML file there
// (first all "*.htm", then all "*.html", names compared without case). An entry whose name would land
// outside the work folder refuses the archive, and so does an archive past one of `limits`. The entries
// reach the work folder only once every one of them is unpacked whole: an archive that is refused or
// fails to unpack (a damaged entry, a full disk) leaves the work folder as it was. Returns
// <its folder>/text, or empty with `error` set; text files written before a failed conversion stay. The
// work and text folders keep what earlier archives left: `archiveTexts`, when given, gets the text files of
// this archive's own HTML entries (absolute paths, in archive order), the rest of the text folder being
// theirs.
QString ExtractZipToText(const QString &zipPath, QString *error, const ZipTextLimits &limits = ZipTextLimits(),
                         QStringList *archiveTexts = nullptr);

// The files under `root` (with its subfolders) whose name ends in `suffix` (compared without case),
// depth first, each folder's entries in name order, a subfolder walked where it is met.
QStringList ListFilesDepthFirst(const QString &root, const QString &suffix);

// An entry name of an archive as a path relative to the extraction folder ("\" taken as "/"), or empty
// when it is absolute or climbs out of the folder.
QString SafeRelativeEntryPath(const QString &entryName);
