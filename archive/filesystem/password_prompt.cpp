/*
 * Keeps one prompt with the thread that installed it, and passes a question on only when asked
 * from that same thread.
 */
#include "archive/filesystem/password_prompt.h"

#include <mutex>
#include <thread>

namespace {
std::mutex g_promptMutex;
ArcPasswordPrompt g_prompt;     // guarded by g_promptMutex
std::thread::id g_promptThread; // the thread that installed g_prompt
} // namespace

void SetArcPasswordPrompt(ArcPasswordPrompt Prompt)
{
    std::lock_guard lock(g_promptMutex);
    g_prompt = std::move(Prompt);
    g_promptThread = std::this_thread::get_id();
}

bool AskArcPassword(const std::u16string &Caption, const std::u16string &Prompt, std::u16string &Value, bool &Answered)
{
    ArcPasswordPrompt prompt;
    {
        std::lock_guard lock(g_promptMutex);
        if (!g_prompt || g_promptThread != std::this_thread::get_id()) {
            Answered = false;
            return false;
        }
        // Copied so that it runs with the mutex released: a prompt that installs another one would
        // otherwise deadlock on it.
        prompt = g_prompt;
    }
    Answered = prompt(Caption, Prompt, Value);
    return true;
}
