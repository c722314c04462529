#pragma once

#include <memory>
#include <sys/stat.h>
#include <string>

class TArchiveFileSystem;

// Opens the archive file `name` (a path on the command line, not "-") for the tools, reading it from the
// disk as it goes, or for changing it in place when `write` is set. What stops it is said in the same
// words by every tool, the system's reason first: "cannot open NAME: <reason>" when the system refuses
// the file, "NAME is a folder, not an archive" (a named pipe, a socket, a device alike), "NAME is not an archive (or its header is damaged)" only
// for a file that opens, "archive in use by another process" while another process holds it, and the
// password's troubles. Raises ToolError.
// Raises "NAME is a folder, not an archive" (a named pipe, a socket, a device alike) (a named pipe, a socket, a device) unless st is a plain
// file's.
void RefuseOtherThanFile(const std::string &name, const struct stat &st);

std::unique_ptr<TArchiveFileSystem> OpenToolArchive(const std::string &name, bool write,
                                                    const std::u16string &password);
