/*
 * Copies the script out of the archive into a memory stream under the lock and decodes that
 * private copy after the lock is released.
 */
#include "browser/load_end_script.h"

#include "archive/archive_file_system.h"
#include "archive/cipher/arc_stream.h"
#include "platform/ui_thread.h"

QString ReadLoadEndScript(TArchiveFileSystem *archive, std::mutex &archiveLock)
{
    AssertUiThread("ReadLoadEndScript");
    // A failed opening leaves no archive: then there is simply no script to run.
    if (archive == nullptr)
        return {};
    TMemoryStream stream;
    {
        // One hold covers both the check and the export, so no other holder of this lock can act
        // between them.
        std::lock_guard<std::mutex> hold(archiveLock);
        if (archive->FileExists(u"\\LoadEnd.js"))
            archive->ExportToStream(u"\\LoadEnd.js", stream);
    }
    const std::vector<uint8_t> &bytes = stream.Data();
    QString text =
        QString::fromUtf8(reinterpret_cast<const char *>(bytes.data()), static_cast<qsizetype>(bytes.size()));
    // The emptiness test comes first because at(0) needs at least one character.
    if (!text.isEmpty() && text.at(0) == QChar(0xFEFF))
        text.remove(0, 1);
    return text;
}
