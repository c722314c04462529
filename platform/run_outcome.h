#pragma once

#include <QString>

// Whether a run left one of its output files unwritten (a page's text in output/, the network grid, a
// capture, a PDF's text): the writer logs why and notes it here, with the reason, the old file stays
// whole, and the program's exit status says so at the end. UI thread.
void NoteOutputNotWritten(const QString &why);
bool OutputNotWritten();
// The reason noted first; empty while none.
QString FirstOutputNotWritten();
// A fresh run: nothing noted.
void ResetRunOutcome();
