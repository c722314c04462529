#pragma once

#include <QString>
#include <QStringList>

// What the program writes (its log with every token and bridge call, page texts, captures, downloads,
// browser profiles, the generator's and the report's files) is for its own account only.

// From now on every file and folder this process creates, and those of the programs it starts (the
// browsers and their profiles among them), is readable by its own account only: the file-mode mask
// takes away every permission of group and others. Call once, first thing, before other threads start.
void KeepNewFilesPrivate();

// Takes the permissions of group and others off each of `folders` and everything below it that belongs
// to this account, without following symbolic links: what an earlier run or another program left open
// is not trusted to stay so. A folder that does not exist is skipped. Returns one line for each entry
// that could not be changed (empty when all went well). Any thread.
QStringList MakeFoldersPrivate(const QStringList &folders);
