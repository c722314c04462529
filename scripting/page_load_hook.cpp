#include "scripting/page_load_hook.h"

#include "cdp/cdp_eval.h"
#include "cdp/cdp_message_processing.h"
#include "cdp/cdp_session.h"
#include "cdp/devtools_names.h"
#include "cdp/devtools_session.h"
#include "cdp/network_grid.h"
#include "platform/app_folders.h"
#include "platform/atomic_file.h"
#include "platform/form_timer.h"
#include "platform/program_end.h"
#include "platform/program_log.h"
#include "platform/pumped_wait.h"
#include "platform/run_outcome.h"
#include "platform/string_grid.h"
#include "platform/text_helpers.h"
#include "platform/ui_thread.h"
#include "platform/window_messages.h"
#include "scripting/bridge_host.h"
#include "scripting/command_file.h"
#include "scripting/command_runner.h"
#include "scripting/page_scripts.h"
#include "scripting/page_trust.h"
#include "scripting/planted_storage.h"
#include "scripting/token_store.h"

#include <QDir>

#include <limits>
#include <stdexcept>

QString g_LastPageText;

namespace {

const QString kBeforeScript =
    QStringLiteral("console.log('[OnLoad start] typeof window.external        =', typeof window.external);"
                   "console.log('[OnLoad start] typeof window.external?.ShowDevTools =',  window.external && typeof "
                   "window.external.ShowDevTools);");
const QString kAfterScript =
    QStringLiteral("console.log('[After LoadEnd] typeof window.external        =', typeof window.external);"
                   "console.log('[After LoadEnd] typeof window.external?.ShowDevTools =',  window.external && typeof "
                   "window.external.ShowDevTools);");

bool IsBlankLine(const QString &line) { return TrimControl(line).isEmpty(); }

// An output file that could not be written (the old one stays).
struct OutputWriteError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void CannotWrite(const QString &path, const QString &why)
{
    throw OutputWriteError(("Cannot write file \"" + path + "\": " + why).toStdString());
}

// Reads the page's text in parts into `file`, a new `path` that is left written but not yet flushed or in
// place, and returns it (line ends CR LF). A text that cannot be read throws TextNotRead, a file that cannot be
// written OutputWriteError; either way nothing has replaced the old file.
struct TextNotRead : std::runtime_error {
    using std::runtime_error::runtime_error;
};

QString WritePageText(AtomicFileWriter &file, const QString &path)
{
    QString why;
    if (!file.Open(path, &why))
        CannotWrite(path, why);
    // The text is built once, in room made for all of it: a growing string would be copied as it grows,
    // and a large page's text held twice over for a moment.
    QString text;
    LineEndNormalizer lineEnds;
    const auto writeFrom = [&](qsizetype start) { return file.Write(QStringView(text).sliced(start).toUtf8(), &why); };
    const auto keep = [&](const QString &part) {
        const qsizetype start = text.size();
        lineEnds.FeedInto(part, text);
        return writeFrom(start);
    };
    const auto makeRoom = [&](qint64 units, qint64 loneLineEnds) {
        if (units + loneLineEnds < std::numeric_limits<int>::max())
            text.reserve(static_cast<qsizetype>(units + loneLineEnds));
    };
    bool written = true;
    try {
        ReadPageTextInParts([&](const QString &part) { return written = keep(part); }, kPageTextPartUnits, makeRoom);
    } catch (const std::exception &e) {
        throw TextNotRead(e.what());
    }
    const qsizetype start = text.size();
    text += lineEnds.Finish();
    if (!written || !writeFrom(start))
        CannotWrite(path, why);
    return text;
}

// The grid's lines as its file holds them.
QByteArray GridFileBytes(const TStringGrid &grid)
{
    QByteArray bytes("\xEF\xBB\xBF");
    for (int row = 0; row < grid.RowCount(); ++row) {
        QString line;
        for (int col = 0; col < grid.ColCount(); ++col) {
            if (grid.ColWidth(col) <= 0)
                continue;
            if (!line.isEmpty())
                line += u'\t';
            QString cell = grid.Cell(col, row);
            cell.replace(u'\t', u' ');
            cell.replace(QLatin1String("\r\n"), QLatin1String(" "));
            cell.replace(u'\r', u' ');
            cell.replace(u'\n', u' ');
            line += cell;
        }
        if (!IsBlankLine(line))
            bytes += line.toUtf8() + "\r\n";
    }
    return bytes;
}

QString OriginNote(const QString &origin, int contextId)
{
    return QStringLiteral("origin not allowed: [") + origin + QStringLiteral("] context=") + QString::number(contextId);
}

// `contextId` when the page of that execution context may have the tokens (the bridge's rule); 0, with
// a log line, when it may not or its origin is unknown. The script then goes to this very context, so a
// page that has navigated elsewhere since never receives it.
int TokenContext(int contextId, const QString &what)
{
    QString origin;
    if (IsBridgeContextAllowed(contextId, &origin))
        return contextId;
    AppendLog(QStringLiteral("OnLoadEventFired: ") + what + QStringLiteral(" skipped, ") +
              OriginNote(origin, contextId));
    return 0;
}

// LoadEndJS is the user's own script: every page runs it, but only a page that may have the tokens gets
// them; elsewhere it runs only when it holds no tag, so that neither a value nor a script changed by
// tags left standing reaches the page.
// A script another account could have written is not run, and the step whose page it was for did not
// do all it was asked: that is a failed step. An unattended run stops there when no script could be read
// at all (missing, refused, a name outside include/), as at any failed step: every later page would miss
// it too. True when the run stopped.
bool RunLoadEndJS(ScriptHost &host, const QStringList &tokens, const QString &name, int contextId)
{
    QString origin;
    IncludeOutcome outcome;
    if (IsBridgeContextAllowed(contextId, &origin)) {
        outcome = IncludeJS(tokens, name, contextId);
    } else {
        const bool ran = IncludeJSWithoutTokens(name, contextId, &outcome);
        if (!outcome.refused)
            AppendLog(QStringLiteral("OnLoadEventFired: LoadEndJS ") + name +
                      (ran ? QStringLiteral(" ran without tokens, ") : QStringLiteral(" skipped, it holds a tag; ")) +
                      OriginNote(origin, contextId));
    }
    const QString why = QStringLiteral("LoadEndJS ") + outcome.why;
    const bool stepRuns = host.CommandIndex >= 0 && host.CommandIndex < static_cast<int>(host.Commands.size());
    if (!outcome.fileRead && stepRuns && host.ScriptQuitAtEnd() == 1)
        return FailCurrentStep(host, why);
    if (outcome.refused && host.StepBusy.IsSet())
        NoteStepFailure(host,
                        QStringLiteral("step ") + QString::number(host.CommandIndex + 1) + QStringLiteral(": ") + why);
    return false;
}

// Ends the URL step that waits for this page. A step whose time limit ran out while this hook waited for
// the page (one that hangs after its load) is not done: its limit ends it, as one that ran past it.
void EndWaitingStep(ScriptHost &host)
{
    if (!host.StepBusy.IsSet() || host.StepOverdue)
        return;
    host.StepBusy.Clear();
    if (host.WaitTimer && host.WaitTimer->enabled())
        host.WaitTimer->setEnabled(false);
    PostRunnerAdvance(host);
}

} // namespace

QString BuildGlobalVarsScript(const QStringList &tokens)
{
    QString script = QStringLiteral("window.__GV = window.__GV || {};\n");
    for (const QString &line : tokens) {
        const qsizetype eq = line.indexOf(u'=');
        if (eq <= 0)
            continue;
        const QString name = line.left(eq);
        script += QStringLiteral("window.__GV[") + JsStringLiteral(name) + QStringLiteral("] = ") +
            JsStringLiteral(GetToken(tokens, name)) + QStringLiteral(";\n");
    }
    return script;
}

QString NormalizeLineEnds(const QString &text)
{
    LineEndNormalizer lineEnds;
    QString result = lineEnds.Feed(text);
    return result + lineEnds.Finish();
}

QString LineEndNormalizer::Feed(const QString &part)
{
    QString out;
    out.reserve(part.size() + part.size() / 16 + 2);
    FeedInto(part, out);
    return out;
}

void LineEndNormalizer::FeedInto(QStringView part, QString &out)
{
    const QChar *p = part.data();
    const QChar *const end = p + part.size();
    while (p < end) {
        if (pendingCr_) {
            pendingCr_ = false;
            out += QLatin1String("\r\n");
            if (*p == u'\n')
                ++p;
            continue;
        }
        // The characters up to the next line end go over as they are, in one piece.
        const QChar *run = p;
        while (p < end && *p != u'\r' && *p != u'\n')
            ++p;
        out.append(run, p - run);
        if (p == end)
            break;
        if (*p == u'\r')
            pendingCr_ = true;
        else
            out += QLatin1String("\r\n");
        ++p;
    }
}

QString LineEndNormalizer::Finish()
{
    const bool owed = pendingCr_;
    pendingCr_ = false;
    return owed ? QStringLiteral("\r\n") : QString();
}

void SaveGridToTsv(const TStringGrid *grid, const QString &path)
{
    AssertUiThread("SaveGridToTsv");
    if (!grid || IsBlankLine(path))
        return;
    QString why;
    if (!ReplaceFileAtomically(path, GridFileBytes(*grid), &why))
        CannotWrite(path, why);
}

void CapturePageText(ScriptHost &host, const QString &outputDir, const TStringGrid *grid)
{
    AssertUiThread("CapturePageText");
    AtomicFileWriter textFile;
    const QString textPath = outputDir + QStringLiteral("text.txt");
    QString text;
    try {
        text = WritePageText(textFile, textPath);
    } catch (const TextNotRead &e) {
        // The last page's text and requests stay where they were rather than an empty or partial text, or
        // the requests of a page whose text is not there.
        const QString why = QStringLiteral("CaptureCurrentPageSnapshot Error: ") + QString::fromUtf8(e.what());
        AppendLog(why + QStringLiteral("; output/text.txt and ") + QLatin1String(kNetworkGridFileName) +
                  QStringLiteral(" are left as they were"));
        NoteOutputNotWritten(why);
        return;
    }
    // Both files of one page are made ready before either replaces its old one. They go to the disk
    // together: each flush started before either is waited for, the folder flushed once for both renames.
    AtomicFileWriter gridFile;
    const QString gridPath = outputDir + QLatin1String(kNetworkGridFileName);
    QString why;
    if (grid && !(gridFile.Open(gridPath, &why) && gridFile.Write(GridFileBytes(*grid), &why)))
        CannotWrite(gridPath, why);
    textFile.StartFlush();
    if (grid)
        gridFile.StartFlush();
    if (!textFile.Seal(&why))
        CannotWrite(textPath, why);
    if (grid && !gridFile.Seal(&why))
        CannotWrite(gridPath, why);
    if (!textFile.Commit(&why, false))
        CannotWrite(textPath, why);
    // The text's rename goes to the disk even when the requests' fails.
    const bool gridCommitted = !grid || gridFile.Commit(&why, false);
    QString unconfirmed;
    const bool flushed = FlushFolderOf(textPath, &unconfirmed);
    if (!gridCommitted)
        CannotWrite(gridPath, why);
    g_LastPageText = std::move(text);
    host.ShowPageText(g_LastPageText);
    // Both are in place, but a folder the disk did not confirm may lose them in a crash: outputs not
    // written, as every other writer says of such a file.
    if (!flushed)
        CannotWrite(grid ? textPath + QStringLiteral("\" and \"") + gridPath : textPath, unconfirmed);
}

void OnLoadEventFired(ScriptHost &host)
{
    AssertUiThread("OnLoadEventFired");
    NoteLoadEvent();
    // One hook at a time, each after what it interrupted: a load that comes while the program waits for
    // the browser (inside a step, or inside the hook of the page before) is handled once that wait is over.
    if (InsidePumpedWait()) {
        // The page a URL step waits for has come: what holds the hook holds the runner.
        if (host.StepBusy.IsSet())
            NoteRunnerHeld(host);
        RunWhenNoPumpedWait([&host] { OnLoadEventFired(host); });
        return;
    }
    // A close that begins while the hook runs (a page's Quit from LoadEndJS) keeps the page's text from
    // being written: an output the run did not write, whatever ended the hook.
    const bool closingBefore = ProgramEndBegun();
    const auto closedMeanwhile = [closingBefore] {
        if (closingBefore || !ProgramEndBegun())
            return false;
        const QString why = QStringLiteral("the page's text was not written: the program began to close before it "
                                           "was read; output/text.txt is left as it was");
        AppendLog(QStringLiteral("OnLoadEventFired: ") + why);
        NoteOutputNotWritten(why);
        return true;
    };
    try {
        AppendLog(QStringLiteral("OnLoadEventFired"));
        // An unattended run that stopped at a failed step is closing: a page that loads now (the browser's
        // error page, a page that came too late) is not the one a step asked for and writes nothing.
        if (host.RunStopped) {
            AppendLog(QStringLiteral("OnLoadEventFired: the run has stopped; output/ is left as it was"));
            return;
        }
        if (host.PageRefusedByBrowser) {
            AppendLog(QStringLiteral("OnLoadEventFired: the browser's error page in place of the page it refused; "
                                     "output/ is left as it was"));
            return;
        }
        // However the hook ends from here, the page's text has been dealt with (written, or its failure
        // said): an end of the list that waits for it goes on.
        const struct TextDealtWith {
            ScriptHost &host;
            ~TextDealtWith() { PageTextHandled(host); }
        } textDealtWith{host};
        if (TakeLoadOfBlankAfterRefusedPage()) {
            AppendLog(QStringLiteral("OnLoadEventFired: the blank page in place of a refused page; nothing captured"));
            return;
        }
        EvalJS(g_CDPConn, StrGSession1, kBeforeScript);
        static const QStringList none;
        const QStringList &tokens = host.TokenList ? *host.TokenList : none;
        // window.__GV goes where ExecJS sends it: the last bridge caller's context, else the main frame's.
        if (const int context =
                TokenContext(g_ExecContextId != 0 ? g_ExecContextId : g_mainContextId, QStringLiteral("window.__GV")))
            ExecJS(BuildGlobalVarsScript(tokens), context);
        const QString loadEnd = host.ScriptLoadEndJS();
        if (!loadEnd.isEmpty() && RunLoadEndJS(host, tokens, loadEnd, g_mainContextId)) {
            AppendLog(QStringLiteral("OnLoadEventFired: the run has stopped; output/ is left as it was"));
            return;
        }
        if (closedMeanwhile())
            return;
        EvalJS(g_CDPConn, StrGSession1, kAfterScript);

        // The page's text goes straight into the new file as it is read: only the text itself is needed
        // here, and a large page's text is read in parts rather than held several times over.
        const QString outputDir = g_ExeDir + QStringLiteral("output/");
        if (!QDir().mkpath(outputDir))
            throw OutputWriteError("Cannot create folder \"" + outputDir.toStdString() + "\"");
        CapturePageText(host, outputDir, NetworkGrid());

        EndWaitingStep(host);
    } catch (const std::exception &e) {
        AppendLog(QStringLiteral("OnLoadEventFired Error: ") + QString::fromUtf8(e.what()));
        if (closedMeanwhile())
            return;
        // A page that crashed, or a browser that went (its connection ended), ends the step as failed.
        if (DevTools().Ui.Page.Crashed || DevTools().Ui.Session.BrowserLost || DevTools().Replies.closed())
            return;
        // The page came; what failed after it (a file that could not be written, a page too busy to answer
        // in time) is its output not written, said now, and the run goes on rather than after the step's
        // whole time limit: the old files stay as they were.
        NoteOutputNotWritten(dynamic_cast<const OutputWriteError *>(&e) != nullptr
                                 ? QString::fromUtf8(e.what())
                                 : QStringLiteral("the page's output was not written: ") + QString::fromUtf8(e.what()));
        EndWaitingStep(host);
    }
}
