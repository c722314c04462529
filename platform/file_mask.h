#pragma once

// What the program makes (folders, logs, outputs, the browsers' profiles) never carries write for group
// or others, whatever file-mode mask it was started with: the read bits still follow that mask, and the
// programs it starts get that mask unchanged.

// Adds write for group and others to the process's file-mode mask, remembering the mask the user
// started the program with. Once, on the entry's thread, before anything is made and before any other
// thread starts.
void KeepWriteToOwner();

// The mask the user started the program with, for the programs it starts; -1 until KeepWriteToOwner
// (the process's own mask is then the user's). Any thread.
int UserFileMask();
