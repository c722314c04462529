#pragma once

#include "platform/step_busy.h"
#include "scripting/command_item.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

class FormTimer;

// The command runner's state as the main window keeps it, and the few settings and widgets of the main
// window that the runner, the token store and the page-load hook need. The main window holds one as a
// member (Form1->Script().StepBusy); tests derive a small host of their own. UI thread only.
class ScriptHost
{
public:
    virtual ~ScriptHost() = default;

    std::vector<TCommandItem> Commands; // the steps, built once from cmd.txt
    int CommandIndex = -1;              // the current step; pre-incremented by Advance
    StepBusyFlag StepBusy;              // a URL step waits for its page; Advance does nothing meanwhile
    // The token store's name=value lines: created (empty or from token.txt) by the construction, freed when
    // the window closes; null afterwards.
    std::unique_ptr<QStringList> TokenList;
    FormTimer *RunnerTimer = nullptr; // the pause of a sleep step (owned by the window)
    FormTimer *WaitTimer = nullptr;   // the step time limit (owned by the window)
    // Not every step ran: one failed in an unattended run (Quit=1), or the browser was lost. The program's
    // exit status says so.
    bool RunIncomplete = false;
    // An unattended run stopped at a failed step: the steps after it are not run, the end comes at once.
    bool RunStopped = false;
    // The end of the list has been reached (with Quit=1 the close has begun).
    bool EndReached = false;
    // A page's Quit has closed the run: a step it cut off did not fail.
    bool ClosedByPage = false;
    // What first kept a step from doing its job, for the line the program ends with; empty while none.
    QString FirstFailure;
    // The id of the Page.navigate of the URL step that waits for its page; 0 when none.
    int NavigateId = 0;
    // The current step (JavaScript, include) moves on by the runner's own advance once its script has
    // returned: until the next step begins, an advance or a step-done from elsewhere (the page's stepDone,
    // quorvel --post advance) has no step to end, and would end the next one too.
    bool StepEndsItself = false;
    // The current step's time limit ran out while the program waited for the browser: once that wait is
    // over the step ends as one past its limit, whatever the wait ended with (its page's load hook, cut
    // short, does not end it as done).
    bool StepOverdue = false;
    // The browser refused the current URL step's page (a refused connection): the error page it shows in
    // its place is no page of the script's. Cleared when the next step begins.
    bool PageRefusedByBrowser = false;
    // The page of the last URL step has not been through its load hook yet: its text is still owed to
    // output/ (a page that ended its own step before its load). Set by the URL step, cleared by the hook.
    bool PageTextOwed = false;
    // When the last URL step asked for its page: its bound counts from then.
    std::chrono::steady_clock::time_point PageAskedAt;
    // An unattended run at the end of its list waits (on WaitTimer) for the text it still owes.
    bool EndWaitsForPageText = false;

    // The current step by its number from 1 (0 before the first), as a message names it: a report that
    // waits in the queue behind the step's own end must not end the step after it.
    std::uintptr_t StepNumber() const { return CommandIndex >= 0 ? static_cast<std::uintptr_t>(CommandIndex) + 1 : 0; }

    // [Browser] DefaultSleep, Timeout, Quit and LoadEndJS of config.ini.
    virtual int ScriptDefaultSleep() const = 0;
    virtual int ScriptStepTimeout() const = 0;
    virtual int ScriptQuitAtEnd() const = 0;
    virtual QString ScriptLoadEndJS() const = 0;
    // Replaces the text of the page-text memo (Memo2).
    virtual void ShowPageText(const QString &text) = 0;
};
