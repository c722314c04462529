#pragma once

#include <memory>
#include <string>
#include <sys/stat.h>

class TArcHugeFile;
class TArchiveFileSystem;

// Raises "NAME is a named pipe, not an archive" (a folder, a socket, a device alike) unless st is a plain
// file's.
void RefuseOtherThanFile(const std::string &name, const struct stat &st);

// Opens the archive file `name` (a path on the command line, not "-") for the tools, reading it from the
// disk as it goes, or for changing it in place when `write` is set. What stops it is said in the same
// words by every tool, the system's reason first: "cannot open NAME: <reason>" when the system refuses
// the file ("cannot open NAME: its part P: <reason>" for a later part of its chain), "NAME is a folder,
// not an archive" (a named pipe, a socket, a device alike), "NAME is not an archive (or its header is
// damaged)" only for a file that opens ("NAME is damaged: its part P ..." for a later part), "archive in
// use by another process" while another process holds it, "cannot change NAME: it is cut short: ..." for
// a writer on a chain that ends before pages in use, and the password's troubles. Raises ToolError.
std::unique_ptr<TArchiveFileSystem> OpenToolArchive(const std::string &name, bool write,
                                                    const std::u16string &password);

// Empty when the archive's part chain holds every page the archive has in use; otherwise what a reader
// says of it ("NAME is cut short: ..."): a writer is refused such an archive, a reader reads what is there
// and ends with status 1.
std::string CutShortNote(const TArchiveFileSystem &arc, const std::string &name);

// Opens chain, made for the archive file `name`, to read it whole (its parts as they are): one the system
// refuses (or fails to read) raises "cannot open NAME: <reason>", and only files that open and hold no
// archive raise "NAME is not an archive (or its header is damaged)". OpenToolArchive's first step; arcpack
// append reads its archive so. Raises ToolError.
void OpenToolChain(TArcHugeFile &chain, const std::string &name);
