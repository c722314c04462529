#include "scripting/command_runner.h"

#include "cdp/capture_requests.h"
#include "cdp/cdp_commands.h"
#include "cdp/cdp_eval.h"
#include "cdp/cdp_ids.h"
#include "cdp/cdp_params.h"
#include "cdp/cdp_session.h"
#include "cdp/devtools_names.h"
#include "cdp/devtools_session.h"
#include "cdp/network_grid.h"
#include "cdp/network_monitor.h"
#include "pagetools/bridge_work.h"
#include "pagetools/page_tools.h"
#include "platform/form_timer.h"
#include "platform/json_reader.h"
#include "platform/program_log.h"
#include "platform/pumped_wait.h"
#include "platform/run_outcome.h"
#include "platform/text_helpers.h"
#include "platform/ui_thread.h"
#include "platform/window_messages.h"
#include "scripting/bridge_host.h"
#include "scripting/page_scripts.h"
#include "scripting/planted_storage.h"
#include "scripting/token_store.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace {

// What ends a step ends its timers: a pause's countdown or a time limit left running would fire during a
// later step (ending a pause there early, or moving the runner past a step that failed), and a URL step
// would count its limit from an earlier step's arming.
void StopStepTimers(ScriptHost &host)
{
    if (host.RunnerTimer)
        host.RunnerTimer->setEnabled(false);
    if (host.WaitTimer)
        host.WaitTimer->setEnabled(false);
    host.StepOverdue = false;
}

const QStringList &TokensOf(const ScriptHost &host)
{
    static const QStringList none;
    return host.TokenList ? *host.TokenList : none;
}

bool Unattended(const ScriptHost &host) { return host.ScriptQuitAtEnd() == 1; }

// What the run's end tells of a failed step: a script's exception in its own words (the browser's whole
// answer is in the log line of the failure).
QString StepNote(const ScriptHost &host, const QString &why)
{
    return QStringLiteral("step ") + QString::number(host.CommandIndex + 1) + QStringLiteral(": ") +
        TellThrownException(why);
}

// An unattended run does not wait at a failed step for someone to move it on: it ends there.
void StopRun(ScriptHost &host, const QString &why)
{
    NoteStepFailure(host, StepNote(host, why));
    host.RunStopped = true;
    host.StepBusy.Clear();
    host.NavigateId = 0;
    if (host.WaitTimer)
        host.WaitTimer->setEnabled(false);
    PostRunnerAdvance(host);
}

// A step that failed: logged; in an unattended run the run stops there.
void FailStep(ScriptHost &host, const QString &why)
{
    AppendLog(QStringLiteral("Advance - Error ") + why);
    if (Unattended(host))
        StopRun(host, why);
}

// Where nothing else limits the wait for a URL step's page, an unattended run waits at most ReplyTimeout:
// a page that never finishes loading would otherwise hold it for ever.
void ArmPageLoadLimit(ScriptHost &host)
{
    const int limit = static_cast<int>(std::min<qint64>(CDPReplyLimit().count(), std::numeric_limits<int>::max()));
    AppendLog(QStringLiteral("SetTimeout: no Timeout; the page is waited for at most ReplyTimeout ") +
              QString::number(limit) + QStringLiteral(" ms"));
    host.WaitTimer->setInterval(limit);
    host.WaitTimer->setEnabled(true);
}

} // namespace

void NoteStepFailure(ScriptHost &host, const QString &why)
{
    host.RunIncomplete = true;
    if (host.FirstFailure.isEmpty())
        host.FirstFailure = why;
}

bool FailCurrentStep(ScriptHost &host, const QString &why)
{
    AssertUiThread("FailCurrentStep");
    FailStep(host, why);
    if (Unattended(host))
        return true;
    NoteStepFailure(host, StepNote(host, why));
    return false;
}

void CheckNavigateReply(ScriptHost &host, const QString &message)
{
    AssertUiThread("CheckNavigateReply");
    if (host.NavigateId == 0 || !message.contains(QStringLiteral("\"id\":") + QString::number(host.NavigateId)))
        return;
    JsonDocument doc;
    const JsonValue *root = doc.Parse(message) ? doc.RootObject() : nullptr;
    const JsonValue *id = JsonFindMember(root, "id");
    if (!id || TextToIntDef(JsonMemberText(*id), 0) != host.NavigateId)
        return;
    host.NavigateId = 0;
    QString errorText = JsonGetString(JsonGetObject(root, "result"), "errorText");
    if (const JsonValue *error = JsonGetObject(root, "error"))
        errorText = JsonGetString(error, "message");
    if (errorText.isEmpty())
        return;
    AppendLog(QStringLiteral("Advance - navigation failed: ") + errorText);
    if (!host.StepBusy.IsSet())
        return;
    // The browser shows an error page of its own instead, whose load would end the step as if the page
    // had come: the step failed, and no later step runs on that page. Interactively the runner stays at
    // the step (an advance from elsewhere moves it on), as after any failed step.
    host.StepBusy.Clear();
    host.PageRefusedByBrowser = true;
    host.PageTextOwed = false;
    if (host.WaitTimer)
        host.WaitTimer->setEnabled(false);
    FailStep(host, QStringLiteral("the page did not load: ") + errorText);
}

void OnPageCrashed(ScriptHost &host)
{
    AssertUiThread("OnPageCrashed");
    if (!host.StepBusy.IsSet())
        return;
    // The load it waits for cannot come; interactively the runner stays at the step, as after any failure.
    host.StepBusy.Clear();
    host.NavigateId = 0;
    if (host.WaitTimer)
        host.WaitTimer->setEnabled(false);
    FailStep(host, QStringLiteral("the page has crashed"));
}

namespace {

// No step can run any more; each left is logged as not run, and the list comes to its end (and its Quit)
// now instead of waiting for an event that cannot come.
void SkipStepsLeft(ScriptHost &host)
{
    const QString why = DevTools().Ui.Session.BrowserLost ? QStringLiteral("browser connection lost")
                                                          : QStringLiteral("an earlier step failed");
    for (; host.CommandIndex < static_cast<int>(host.Commands.size()); ++host.CommandIndex) {
        const QString notRun =
            why + QStringLiteral(" (step ") + QString::number(host.CommandIndex + 1) + QStringLiteral(" not run)");
        NoteStepFailure(host, notRun);
        AppendLog(QStringLiteral("Advance - Error ") + notRun);
    }
}

// The bound of a URL step's waits for its page: Timeout, or ReplyTimeout when none is set.
qint64 PageBound(const ScriptHost &host)
{
    return host.ScriptStepTimeout() > 0 ? host.ScriptStepTimeout() : CDPReplyLimit().count();
}

// An unattended run whose last page ended its own step before its load: the close waits for that page's
// text, within what is left of its step's bound (WaitTimer), rather than leaving output/ with the page
// before it and saying nothing. True while it waits.
bool WaitForTheLastPagesText(ScriptHost &host)
{
    if (!host.PageTextOwed || host.RunStopped || DevTools().Ui.Session.BrowserLost || !host.WaitTimer)
        return false;
    const qint64 bound = PageBound(host);
    const qint64 left = bound -
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - host.PageAskedAt)
            .count();
    if (left <= 0) {
        PageTextNotWritten(host);
        return false;
    }
    AppendLog(QStringLiteral("Advance - the last page ended its step before its load; its text is waited for (at "
                             "most ") +
              QString::number(left) + QStringLiteral(" ms)"));
    host.EndWaitsForPageText = true;
    host.WaitTimer->setEnabled(false);
    host.WaitTimer->setInterval(static_cast<int>(std::min<qint64>(left, std::numeric_limits<int>::max())));
    host.WaitTimer->setEnabled(true);
    return true;
}

// The runner has passed the last step.
void ReachEndOfList(ScriptHost &host)
{
    // Interactively a later advance (quorvel --post advance) finds nothing to run; it says so.
    if (host.EndReached && host.ScriptQuitAtEnd() != 1)
        AppendLog(QStringLiteral("Advance - the command list has ended (") + QString::number(host.Commands.size()) +
                  QStringLiteral(" steps); nothing to run"));
    host.EndReached = true;
    if (host.ScriptQuitAtEnd() == 1 && !WaitForTheLastPagesText(host))
        CloseBrowserAndExit();
}

// Moves the runner to its next step, each step starting with its timers stopped; false when there is no
// step to run (no session, a step still running, a stop, the end of the list).
bool MoveToNextStep(ScriptHost &host)
{
    if (StrGSession1.isEmpty()) {
        AppendLog(QStringLiteral("Advance - no CDP session"));
        return false;
    }
    if (host.StepBusy.IsSet())
        return false;
    const bool stopping = DevTools().Ui.Session.BrowserLost || host.RunStopped;
    // Two ways to a stop (a failed step, the browser's loss) may each have asked for one more step.
    if (stopping && host.EndReached)
        return false;
    ++host.CommandIndex;
    host.StepEndsItself = false;
    host.PageRefusedByBrowser = false;
    StopStepTimers(host);
    if (stopping)
        SkipStepsLeft(host);
    if (host.CommandIndex >= static_cast<int>(host.Commands.size())) {
        ReachEndOfList(host);
        return false;
    }
    return true;
}

// The captures the page before asked for are of that page: they are made before the next page is asked
// for, within the step's bound (its Timeout, or ReplyTimeout when none is set), and any still pending then
// fails; none is ever taken of the next page. False when the step is not to go on: a stop request came (the
// close waits for them) or the browser was lost.
bool FinishCapturesOfThePage(const ScriptHost &host)
{
    if (g_PendingCaptures.empty())
        return true;
    const qint64 bound = PageBound(host);
    const QString waited = QString::number(bound) + QStringLiteral(" ms");
    AppendLog(QStringLiteral("Advance - waiting for the captures the page asked for before it goes (at most ") +
              waited + u')');
    switch (WaitForPendingCaptures(std::chrono::milliseconds(bound), false)) {
    case CaptureWaitEnd::AllAnswered:
        return true;
    case CaptureWaitEnd::StopRequest:
        AppendLog(QStringLiteral("Advance - a stop request came; the page is not asked for"));
        return false;
    case CaptureWaitEnd::BrowserLost:
        return false;
    case CaptureWaitEnd::PageCrashed:
        FailPendingCaptures(QStringLiteral("the page has crashed"));
        return true;
    case CaptureWaitEnd::NoConnection:
        FailPendingCaptures(QStringLiteral("no connection to the browser"));
        return true;
    case CaptureWaitEnd::BoundReached:
        break;
    }
    FailPendingCaptures(QStringLiteral("not made before the next page (") + waited + QStringLiteral(" waited)"));
    return true;
}

// A URL step: busy until its page has loaded (or the page ends the step, or its time runs out).
void RunUrlStep(ScriptHost &host, const QString &url)
{
    AppendLog(QStringLiteral("Advance - URL=") + url);
    // Tokens may have changed since the list was loaded: the page as navigated is the script's own.
    AddBridgeOriginOfUrl(url);
    // Busy only once the page before is done with: its crash meanwhile is not this step's.
    if (!FinishCapturesOfThePage(host))
        return;
    host.StepBusy.Set();
    host.PageTextOwed = true;
    host.PageAskedAt = std::chrono::steady_clock::now();
    // The step's limit holds from here: leaving a refused page and clearing storage are the step's too.
    SetTimeout(host);
    if (Unattended(host) && host.ScriptStepTimeout() <= 0)
        ArmPageLoadLimit(host);
    const bool limited = host.WaitTimer->enabled();
    const auto deadline = limited
        ? std::chrono::steady_clock::now() + std::chrono::milliseconds(host.WaitTimer->interval())
        : std::chrono::steady_clock::time_point::max();
    // Before any page of the step can read what another account stored there, and once a refused page
    // that could still store there is gone (the blank page that replaces it ends no step).
    ClearStorageOfLocalOrigins(deadline);
    // A limit that ran out meanwhile ends the step (WaitTimerTimer): its page is not asked for.
    if (limited && (!host.WaitTimer->enabled() || std::chrono::steady_clock::now() >= deadline))
        return;
    StartNetworkMonitor();
    host.NavigateId = NextCDPId();
    CDP_Send(g_CDPConn, BuildNavigateMessage(host.NavigateId, StrGSession1, url));
}

// A pause of `ms` milliseconds on RunnerTimer.
void RunSleepStep(ScriptHost &host, int ms)
{
    AppendLog(QStringLiteral("Advance - sleep=") + QString::number(ms));
    if (ms <= 0) {
        // A timer would never fire for it (or only after weeks): the pause ends at once.
        PostRunnerAdvance(host);
        return;
    }
    host.RunnerTimer->setInterval(ms);
    host.RunnerTimer->setEnabled(true);
}

// An include step: runs the named script in the page and moves on by itself. `written` is the name as the
// line has it, before its tags were filled.
void RunIncludeStep(ScriptHost &host, const QString &name, const QString &written)
{
    AppendLog(QStringLiteral("Advance - include=") + name);
    host.StepEndsItself = true;
    const IncludeOutcome outcome = IncludeJS(TokensOf(host), name);
    SetTimeout(host);
    if (!outcome.ran && Unattended(host)) {
        // A name that came out empty is named as it was written.
        const QString asWritten = written.isEmpty()
            ? QString()
            : QStringLiteral(" (the line's name ") + written + QStringLiteral(" came out empty)");
        FailStep(host,
                 name.isEmpty() ? QStringLiteral("include: ") + outcome.why + asWritten
                                : QStringLiteral("include ") + name + QStringLiteral(": ") + outcome.why);
        return;
    }
    PostRunnerAdvance(host);
}

// A JavaScript line: evaluated in the page, then the runner moves on by itself.
void RunJavaScriptStep(ScriptHost &host, const QString &line)
{
    AppendLog(QStringLiteral("Advance - CallJS=") + line);
    host.StepEndsItself = true;
    // Unattended, a script cut off by the page going away did not run: that answer is an error.
    if (Unattended(host))
        EvalJSChecked(g_CDPConn, StrGSession1, line);
    else
        EvalJS(g_CDPConn, StrGSession1, line);
    SetTimeout(host);
    PostRunnerAdvance(host);
}

// Runs the current step by its kind (the kinds never made run as no-ops).
void RunStep(ScriptHost &host, const TCommandItem &item)
{
    AppendLog(QStringLiteral("Advance - IN"));
    const QString text = TrimControl(ExpandTokenTags(TokensOf(host), item.Text));
    switch (item.Kind) {
    case CmdUrl:
        RunUrlStep(host, text);
        break;
    case CmdSleep:
        RunSleepStep(host, item.Value);
        break;
    case CmdInclude:
        RunIncludeStep(host, text, item.Text.trimmed());
        break;
    case CmdJS:
        RunJavaScriptStep(host, text);
        break;
    default:
        break;
    }
    AppendLog(QStringLiteral("Advance - OUT"));
}

// A step that threw.
void EndThrownStep(ScriptHost &host, const std::exception &e)
{
    // The step posted no advance of its own: whatever comes next moves the runner on.
    host.StepEndsItself = false;
    // A step that its page's Quit cut off did not fail: the run ends as the page asked, and the steps it
    // left have been named.
    if (host.ClosedByPage) {
        AppendLog(QStringLiteral("Advance - the step was cut off by the program's close: ") +
                  QString::fromUtf8(e.what()));
        return;
    }
    FailStep(host, QString::fromUtf8(e.what()));
}

} // namespace

void Advance(ScriptHost &host)
{
    AssertUiThread("Advance");
    // Each step starts once the handler that ended the one before has returned: an advance that comes
    // while the program waits for the browser (a page's StepDone answered inside a step's wait, a pause
    // that ran out) runs when that wait is over.
    if (InsidePumpedWait()) {
        RunWhenNoPumpedWait([&host] { Advance(host); });
        return;
    }
    try {
        if (!MoveToNextStep(host))
            return;
        const TCommandItem item = host.Commands[static_cast<size_t>(host.CommandIndex)];
        RunStep(host, item);
    } catch (const std::exception &e) {
        EndThrownStep(host, e);
    }
}

void PostRunnerAdvance(const ScriptHost &host)
{
    PostToMainWindow(WM_APP_ADVANCE, kRunnerAdvance, static_cast<std::intptr_t>(host.StepNumber()));
}

void OnAdvanceMessage(ScriptHost &host, bool fromRunner, std::intptr_t forStep)
{
    AssertUiThread("OnAdvanceMessage");
    // Judged against the step that is current when it would act, not the one a wait interrupted.
    if (InsidePumpedWait()) {
        // One that would move the runner on now waits for what holds it.
        if (fromRunner || !host.StepBusy.IsSet())
            NoteRunnerHeld(host);
        RunWhenNoPumpedWait([&host, fromRunner, forStep] { OnAdvanceMessage(host, fromRunner, forStep); });
        return;
    }
    const QString step = QString::number(host.CommandIndex + 1);
    if (fromRunner) {
        if (forStep != 0 && forStep != static_cast<std::intptr_t>(host.StepNumber())) {
            AppendLog(QStringLiteral("Advance - the end of step ") + QString::number(forStep) +
                      QStringLiteral(" comes after the runner has moved on; it is not taken"));
            return;
        }
    } else if (host.StepEndsItself) {
        AppendLog(QStringLiteral("Advance - step ") + step +
                  QStringLiteral(" moves on by itself when its script returns; this advance is not taken"));
        return;
    }
    Advance(host);
}

void PageTextNotWritten(ScriptHost &host)
{
    AssertUiThread("PageTextNotWritten");
    host.PageTextOwed = false;
    const QString why =
        QStringLiteral("the page's text was not written: the last page ended its step before its load and did not "
                       "load within ") +
        QString::number(PageBound(host)) + QStringLiteral(" ms of being asked for; output/text.txt is left as it was");
    AppendLog(QStringLiteral("Advance - ") + why);
    NoteOutputNotWritten(why);
}

void PageTextHandled(ScriptHost &host)
{
    AssertUiThread("PageTextHandled");
    host.PageTextOwed = false;
    if (!host.EndWaitsForPageText)
        return;
    host.EndWaitsForPageText = false;
    if (host.WaitTimer)
        host.WaitTimer->setEnabled(false);
    PostRunnerAdvance(host);
}

void NoteRunnerHeld(ScriptHost &host)
{
    AssertUiThread("NoteRunnerHeld");
    // A limit of the step that still runs (its time limit, its pause) ends that work when it runs out.
    if ((host.WaitTimer && host.WaitTimer->isCounting()) || (host.RunnerTimer && host.RunnerTimer->isCounting()))
        return;
    const qint64 limit = CDPReplyLimit().count();
    BoundBridgeWork(CDPReplyLimit(),
                    QStringLiteral("it held the runner for ") + QString::number(limit) +
                        QStringLiteral(" ms (ReplyTimeout) after step ") + QString::number(host.StepNumber()));
}

void SetTimeout(ScriptHost &host)
{
    AssertUiThread("SetTimeout");
    try {
        AppendLog(QStringLiteral("SetTimeout:") + QString::number(host.ScriptStepTimeout()));
        if (host.ScriptStepTimeout() > 0) {
            host.WaitTimer->setInterval(host.ScriptStepTimeout());
            host.WaitTimer->setEnabled(true);
        }
    } catch (...) {}
}

void StartNetworkMonitor()
{
    AssertUiThread("StartNetworkMonitor");
    try {
        AppendLog(QStringLiteral("StartNetworkMonitor"));
        ClearNetworkRequests();
        if (TStringGrid *grid = NetworkGrid()) {
            ResetNetworkGrid(grid);
            InitNetworkGrid(*grid);
        }
        const int enableId = NextCDPId();
        {
            // Chromium reports a page's requests only once the domain is on: the navigation must not
            // overtake this reply, or the first page's subresources are missing from the grid.
            CDPReplyRouter::Waiter waiter(DevTools().Replies, enableId);
            CDP_Send(g_CDPConn,
                     SessionCommandText(enableId, StrGSession1, QStringLiteral("Network.enable"),
                                        CDPParams()
                                            .Add("maxTotalBufferSize", 10485760)
                                            .Add("maxResourceBufferSize", 5242880)
                                            .Add("maxPostDataSize", 1048576)
                                            .Text()));
            AwaitOwnReply(g_CDPConn, waiter, CDPReplyLimit(), "Network.enable");
        }
        CDP_Send(g_CDPConn,
                 SessionCommandText(NextCDPId(), StrGSession1, QStringLiteral("Network.setCacheDisabled"),
                                    CDPParams().Add("cacheDisabled", true).Text()));
        AppendLog(QStringLiteral("Network monitor enabled"));
    } catch (const std::exception &e) {
        AppendLog(QStringLiteral("StartNetworkMonitor Error: ") + QString::fromUtf8(e.what()));
    }
}

void RunnerTimerTimer(ScriptHost &host)
{
    AssertUiThread("RunnerTimerTimer");
    try {
        AppendLog(QStringLiteral("RunnerTimerTimer"));
        host.RunnerTimer->setEnabled(false);
        // The pause is over: work a page started in it (a download) ends with it, rather than holding the
        // runner until its own limit.
        CutBridgeWork(QStringLiteral("the pause of ") + QString::number(host.RunnerTimer->interval()) +
                      QStringLiteral(" ms ended"));
        PostRunnerAdvance(host);
    } catch (const std::exception &e) {
        AppendLog(QStringLiteral("RunnerTimerTimer - Error ") + QString::fromUtf8(e.what()));
    }
}

namespace {

void EndStepPastItsTime(ScriptHost &host)
{
    try {
        // The end of the list waited for the last page's text, which did not come in time.
        if (host.EndWaitsForPageText) {
            host.EndWaitsForPageText = false;
            PageTextNotWritten(host);
            PostRunnerAdvance(host);
            return;
        }
        host.StepOverdue = false;
        if (!host.StepBusy.IsSet())
            return;
        host.StepBusy.Clear();
        host.NavigateId = 0;
        AppendLog(QStringLiteral("WaitTimer: timeout \u2192 StopLoad"));
        if (DevTools().Ui.Session.CDPReady)
            CDP_SendCommand(QStringLiteral("Page.stopLoading"), CDPParams().Text());
        // Unattended, the page the step was for did not come: output/ keeps the one before it, and the
        // run says so.
        if (Unattended(host)) {
            FailStep(host,
                     QStringLiteral("the page did not finish loading within ") +
                         QString::number(host.WaitTimer->interval()) + QStringLiteral(" ms") +
                         DevTools().Ui.Page.DialogNote());
            return;
        }
        PostRunnerAdvance(host);
    } catch (const std::exception &e) {
        AppendLog(QStringLiteral("WaitTimerTimer - Error ") + QString::fromUtf8(e.what()));
    }
}

} // namespace

void WaitTimerTimer(ScriptHost &host)
{
    AssertUiThread("WaitTimerTimer");
    try {
        AppendLog(QStringLiteral("WaitTimerTimer"));
        host.WaitTimer->setEnabled(false);
        // A time limit that runs out while the program waits for the browser ends the step once that wait
        // is over: a page whose load hook was waiting has come, and its hook ends the step itself.
        if (InsidePumpedWait()) {
            // Work of a bridge call that holds the step (a download) ends now, not when it would have,
            // whatever the step (a page that ended its own step holds the runner as much). So does a wait
            // for its page under the step's own Timeout (a page that hangs after its load keeps its hook
            // waiting): that limit holds, and the step that ran past it is the one that fails. The bound an
            // unattended run puts on a page's load alone leaves a page that has come to its hook.
            const QString why = QStringLiteral("the step's time limit of ") +
                QString::number(host.WaitTimer->interval()) + QStringLiteral(" ms ran out");
            CutBridgeWork(why);
            if (host.StepBusy.IsSet() && host.ScriptStepTimeout() > 0) {
                host.StepOverdue = true;
                CutPageWaits(why);
            }
            RunWhenNoPumpedWait([&host] { EndStepPastItsTime(host); });
            return;
        }
        EndStepPastItsTime(host);
    } catch (const std::exception &e) {
        AppendLog(QStringLiteral("WaitTimerTimer - Error ") + QString::fromUtf8(e.what()));
    }
}
