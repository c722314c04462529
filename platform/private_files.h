#pragma once

#include "platform/unique_fd.h"

#include <QString>

#include <sys/stat.h>

// What holds secrets (the program log with every token and bridge call, the AI answers, the browser
// profiles) is its account's alone, whatever the file-mode mask, and is never reached through a
// symbolic link. Everything else the program writes follows the mask the user started it with, and the
// program changes the mode of no file it did not make.

// Makes `folder` and every missing folder above it, each new one 0700; existing folders keep their mode.
// False with the reason in `error` when the folder does not exist afterwards. Any thread.
bool MakePrivateFolder(const QString &folder, QString *error);

// Opens the program's own file `path` with `flags` (O_WRONLY or O_RDWR, and O_APPEND ...), creating it
// 0600 when it is missing; close-on-exec. The last name is never followed as a symbolic link, and what is not a regular
// file of this account is refused. An invalid descriptor with the reason in `error` (naming the path)
// when it cannot be opened or is refused. Any thread.
UniqueFd OpenPrivateFile(const QString &path, int flags, QString *error);

// Which other accounts may read (`write` false) or change (`write` true) what lies at `path`, symbolic
// links followed: "" when none can, or when nothing is there; else the reason, naming the path ("... can
// be changed by other accounts (owner uid 65534, mode 0755)"). Root is not another account; the
// permissions of a group count unless it is the user's own private group (no other member, and no other
// account's primary group) and no access list names others. Any thread.
QString OpenToOtherAccounts(const QString &path, bool write);
// The same for the file open as `fd`, named `name` in the reason: what was opened, not what a path names.
QString DescriptorOpenToOtherAccounts(int fd, const QString &name, bool write);

// Why what the program makes in the folder `path` would be open to other accounts' writes through the
// folder's default access list, which every file and folder made there inherits whatever the mode the
// program asks for: "" when it has none, or grants write to none but this account, root and the user's
// own private group; else the reason, naming the folder. Judged as the access list is: a named user or
// group with write (the mask allowing it), write for the owning group of what is made there, or for
// others. Any thread.
QString DefaultListOpenToOthers(const QString &path);

// Whether an account other than this one (root aside) may write what `st` describes (found at `path`)
// through its mode: the write bit for others, or the group's unless that group is the user's own private
// group and no access list names others. Ownership is the caller's to judge. Any thread.
bool OthersMayWrite(const char *path, const struct stat &st);
