/*
 * Remembers for the current run whether an output was left unwritten, with the first reason, until
 * ResetRunOutcome forgets both.
 */
#include "platform/run_outcome.h"

#include "platform/ui_thread.h"

namespace {

// UI thread.
bool g_outputNotWritten = false;
QString g_firstOutputNotWritten;

} // namespace

void NoteOutputNotWritten(const QString &why)
{
    AssertUiThread("NoteOutputNotWritten");
    // The flag decides, not the text, so an empty first reason is kept too.
    if (!g_outputNotWritten)
        g_firstOutputNotWritten = why;
    g_outputNotWritten = true;
}

bool OutputNotWritten() { return g_outputNotWritten; }

QString FirstOutputNotWritten() { return g_firstOutputNotWritten; }

void ResetRunOutcome()
{
    g_outputNotWritten = false;
    g_firstOutputNotWritten.clear();
}
