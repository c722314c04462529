#include "platform/run_outcome.h"

#include "platform/ui_thread.h"

namespace {

bool g_outputNotWritten = false; // UI thread

} // namespace

void NoteOutputNotWritten()
{
    AssertUiThread("NoteOutputNotWritten");
    g_outputNotWritten = true;
}

bool OutputNotWritten() { return g_outputNotWritten; }

void ResetRunOutcome() { g_outputNotWritten = false; }
