/*
 * Puts BesideFile to work for command-line tools: its error numbers become ToolError messages
 * naming the target, and a signal that ends the process first removes the part file named in
 * g_PartPath. The constructor installs the signal handlers once the file is open and the
 * destructor puts the old ones back.
 */
#include "tools/tool_beside_file.h"

#include "tools/tool_cli.h"

#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace {

// The part file that a signal must not leave behind; a fixed buffer, since the handler may only unlink.
char g_PartPath[4096];
// One set for the process: a second object alive at once would save RemovePartAndDie here over the
// caller's own actions.
struct sigaction g_OldActions[3];
constexpr int kCleanupSignals[3] = {SIGTERM, SIGINT, SIGHUP};

void RemovePartAndDie(int sig)
{
    const int saved = errno; // the interrupted code may still look at it if the signal comes back late
    if (g_PartPath[0] != '\0') {
        ::unlink(g_PartPath);
    }
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    errno = saved;
}

} // namespace

ToolBesideFile::ToolBesideFile(const std::string &target, Kind kind) : target_(target)
{
    file_.WatchName(g_PartPath, sizeof g_PartPath);
    // Throws before any handler is installed, since no destructor runs to restore them when a
    // constructor throws.
    if (const int error = file_.Open(target, kind, 0600); error != 0) {
        throw ToolError("cannot create a file beside " + target + ": " + Reason(error));
    }
    struct sigaction action {};
    action.sa_handler = RemovePartAndDie;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < 3; ++i) {
        ::sigaction(kCleanupSignals[i], &action, &g_OldActions[i]);
    }
}

ToolBesideFile::~ToolBesideFile()
{
    // Discarded while the handlers still stand, so a signal arriving during it still goes through
    // RemovePartAndDie.
    file_.Discard();
    for (size_t i = 0; i < 3; ++i) {
        ::sigaction(kCleanupSignals[i], &g_OldActions[i], nullptr);
    }
}

void ToolBesideFile::Sync(unsigned mode)
{
    if (const int error = file_.Seal(static_cast<int>(mode)); error != 0) {
        throw ToolError("cannot write " + target_ + ": " + Reason(error));
    }
}

std::string ToolBesideFile::Commit(bool replace)
{
    const int error = file_.Commit(replace);
    if (error == 0) {
        return {};
    }
    // Asked before the error number is judged: once the target has changed, a failure is returned
    // as text, not thrown.
    if (file_.Committed()) {
        return target_ + " was put in place, but the disk did not confirm it: " + Reason(error);
    }
    if (error == EEXIST) {
        throw ToolError(target_ + " appeared meanwhile; it was left as it is");
    }
    throw ToolError("cannot put " + target_ + " in place: " + Reason(error));
}

void SweepDeadParts(const std::string &target) { SweepDeadBesideOf(target); }
