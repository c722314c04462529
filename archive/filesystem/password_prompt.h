#pragma once

#include <functional>
#include <string>

// The question the archive asks when a file's password is not proved and no OnPassword handler is set.
// The archive has no user interface of its own: the application installs a prompt, and the engine calls
// it only on the thread that installed it (the UI thread). Anywhere else the file simply does not open.
// Returns true on OK with Value holding the entered password, false on cancel.
using ArcPasswordPrompt =
    std::function<bool(const std::u16string &Caption, const std::u16string &Prompt, std::u16string &Value)>;

// Installs (or, with an empty function, removes) the prompt; remembers the calling thread.
void SetArcPasswordPrompt(ArcPasswordPrompt Prompt);
// Asks through the prompt when there is one and the caller is on its thread. False when not asked.
bool AskArcPassword(const std::u16string &Caption, const std::u16string &Prompt, std::u16string &Value, bool &Answered);
