#pragma once

#include <QString>

#include <mutex>

class TArchiveFileSystem;

// The archive's "\LoadEnd.js", read afresh for each finished navigation. UI thread.

// The script's text, decoded from UTF-8 without its signature; empty when the archive is missing, has
// no such file or the file is empty. `archiveLock` is held only around the lookup and the export.
// Lets the archive's exceptions through.
QString ReadLoadEndScript(TArchiveFileSystem *archive, std::mutex &archiveLock);
