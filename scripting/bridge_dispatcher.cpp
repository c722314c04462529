#include "scripting/bridge_dispatcher.h"

#include "cdp/bridge_payloads.h"
#include "cdp/cdp_commands.h"
#include "cdp/cdp_eval.h"
#include "cdp/cdp_ids.h"
#include "cdp/cdp_params.h"
#include "cdp/cdp_session.h"
#include "cdp/devtools_names.h"
#include "pagetools/page_tools.h"
#include "platform/app_folders.h"
#include "platform/json_reader.h"
#include "platform/log_flood.h"
#include "platform/program_log.h"
#include "platform/text_helpers.h"
#include "platform/ui_thread.h"
#include "platform/user_line.h"
#include "platform/window_messages.h"
#include "scripting/bridge_host.h"
#include "scripting/command_runner.h"
#include "scripting/native_command.h"
#include "scripting/page_scripts.h"
#include "scripting/page_trust.h"
#include "scripting/script_host.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>
#include <utility>

std::map<QString, QString> g_GlobalVars;

namespace {

constexpr int kCDPForwardTimeoutMs = 10000;

QString Param(const TNativeCall &call, std::string_view name)
{
    QString value;
    TryGetJsonString(call.Params.get(), name, value);
    return value;
}

// A tool the host replaced (tests), else the browser host's own.
template <typename Hook, typename Tool, typename... Args> auto RunTool(const Hook &hook, Tool tool, Args &&...args)
{
    return hook ? hook(std::forward<Args>(args)...) : tool(std::forward<Args>(args)...);
}

QString ForwardCDPCommand(const TNativeCall &call)
{
    const QString method = Param(call, "cdpMethod");
    const QString session = Param(call, "sessionId");
    QString params = JsonMemberJsonText(call.ParamsText, "cdpParams");
    if (params.isEmpty())
        params = QStringLiteral("{}");
    const int id = NextCDPId();
    const QString message =
        session.isEmpty() ? BrowserCommandText(id, method, params) : SessionCommandText(id, session, method, params);
    const QString kind = session.isEmpty() ? QStringLiteral("CDP forward ") : QStringLiteral("CDP session forward ");
    AppendLog(kind + QStringLiteral("req = ") + LogExcerpt(message));
    const QString reply = CDP_SendAndWait(g_CDPConn, message, id, kCDPForwardTimeoutMs);
    AppendLog(kind + QStringLiteral("res = ") + LogExcerpt(reply));
    return reply;
}

// A step as the line of a Quit names it: its kind and the start of its text.
QString StepShortText(const TCommandItem &item)
{
    constexpr qsizetype kShownChars = 80;
    QString text = item.Kind == CmdSleep ? QStringLiteral("sleep ") + QString::number(item.Value)
        : item.Kind == CmdInclude        ? QStringLiteral("include ") + item.Text
                                         : item.Text;
    text = text.simplified();
    return text.size() > kShownChars ? text.left(kShownChars) + QStringLiteral("...") : text;
}

// A page's Quit ends the run as the page's own choice, but whoever scheduled the run still hears, on
// standard error and in the log, which steps it left: the first few by name, then how many more.
void SayStepsLeftByQuit(const ScriptHost &script)
{
    constexpr int kNamed = 10;
    const int total = static_cast<int>(script.Commands.size());
    const int first = std::max(script.CommandIndex + 1, 0);
    if (script.EndReached || first >= total)
        return;
    QString names;
    for (int i = first; i < total && i < first + kNamed; ++i) {
        if (!names.isEmpty())
            names += QStringLiteral(", ");
        names += QStringLiteral("step ") + QString::number(i + 1) + QStringLiteral(" (") +
            StepShortText(script.Commands[static_cast<size_t>(i)]) + u')';
    }
    if (total - first > kNamed)
        names += QStringLiteral(" and %1 more").arg(total - first - kNamed);
    const QString line =
        QStringLiteral("the page ended the run (Quit) with %1 of %2 steps not run: ").arg(total - first).arg(total) +
        names;
    AppendLog(QStringLiteral("Quit - ") + line);
    SayToUser(line);
}

// Runs the named method; false in `ok` for a name the bridge does not know. `quit` is set by Quit.
QString RunMethod(const TNativeCall &call, const BridgeCaller &caller, bool &ok, bool &quit)
{
    const QString &sessionId = caller.SessionId;
    const BridgeHostLinks &host = BridgeHost();
    const QString &m = call.Method;
    const QString okText = JsonStringLiteral(QStringLiteral("ok"));
    if (m == QLatin1String("SetGlobalVar")) {
        g_GlobalVars[Param(call, "key")] = Param(call, "value");
        return QStringLiteral("true");
    }
    if (m == QLatin1String("GetGlobalVar")) {
        const auto it = g_GlobalVars.find(Param(call, "key"));
        return JsStringLiteral(it == g_GlobalVars.end() ? QString() : it->second);
    }
    if (m == QLatin1String("execScript")) {
        execScript(Param(call, "key"), caller.ContextId);
        return okText;
    }
    if (m == QLatin1String("ExecuteNative")) {
        ExecuteNative(Param(call, "key"));
        return okText;
    }
    if (m == QLatin1String("SaveToPDF")) {
        RunTool(host.SaveToPDF, ::SaveToPDF, Param(call, "path"));
        return okText;
    }
    if (m == QLatin1String("SaveToPNG")) {
        RunTool(host.SaveToPNG, ::SaveToPNG, Param(call, "path"));
        return okText;
    }
    if (m == QLatin1String("RunProgram")) {
        RunTool(host.RunProgram, ::RunProgram, Param(call, "exe"), Param(call, "args"));
        return okText;
    }
    if (m == QLatin1String("DownloadFile")) {
        const qint64 limit = host.DownloadMaxBytes ? *host.DownloadMaxBytes : kDefaultDownloadMaxBytes;
        const auto download = [limit](const QString &url, const QString &path) {
            return ::DownloadFile(url, path, limit);
        };
        // A download that was not written rejects the page's promise with why.
        if (const QString why = RunTool(host.DownloadFile, download, Param(call, "url"), Param(call, "path"));
            !why.isEmpty()) {
            ok = false;
            return JsStringLiteral(QStringLiteral("DownloadFile failed: ") + why);
        }
        return okText;
    }
    if (m == QLatin1String("Quit")) {
        quit = true;
        if (ScriptHost *script = host.Script) {
            SayStepsLeftByQuit(*script);
            script->ClosedByPage = true;
        }
        RunTool(host.CloseBrowserAndExit, ::CloseBrowserAndExit);
        return QString();
    }
    if (m == QLatin1String("ShowDevTools")) {
        RunTool(host.ShowDevTools, ::ShowDevTools);
        return okText;
    }
    if (m == QLatin1String("GetPDFText"))
        return RunTool(host.GetPDFText, ::GetPDFText);
    if (m == QLatin1String("SavePDFText"))
        return RunTool(host.SavePDFText, ::SavePDFText, Param(call, "path"));
    if (m == QLatin1String("OpenPDF"))
        return RunTool(host.OpenPDF, ::OpenPDF, Param(call, "path"), sessionId);
    if (m == QLatin1String("OpenPDF2"))
        return RunTool(host.OpenPDF2, ::OpenPDF2, Param(call, "path1"), Param(call, "path2"), sessionId);
    if (m == QLatin1String("PDFtoText"))
        return RunTool(host.PDFtoText, ::PDFtoText, Param(call, "path1"), Param(call, "path2"), sessionId);
    if (m == QLatin1String("RiskCheckFile")) {
        if (ScriptHost *script = host.Script)
            script->StepBusy.Set();
        if (host.BtnRecv1Click)
            host.BtnRecv1Click();
        return QStringLiteral("null");
    }
    if (m == QLatin1String("CDP"))
        return ForwardCDPCommand(call);
    if (m == QLatin1String("StepDone")) {
        // The message is handled after whatever is queued before it, the runner's own advance of a
        // JavaScript step among them: it names the step the call came in, so that it ends no later one.
        PostToMainWindow(WM_APP_STEP_DONE, host.Script ? host.Script->StepNumber() : 0);
        return okText;
    }
    ok = false;
    return JsonStringLiteral(QStringLiteral("unknown method"));
}

} // namespace

std::optional<QString> AnswerBindingCall(const QString &payload, const BridgeCaller &caller)
{
    AssertUiThread("AnswerBindingCall");
    AppendLog(QStringLiteral("OnBindingCalled payload = ") + LogExcerpt(payload));

    const TNativeCall call = ParseNativeCall(payload);
    if (!call.Ok)
        return std::nullopt;
    AppendLog(QStringLiteral("OnBindingCalled method = [") + LogExcerpt(call.Method) + QLatin1Char(']'));

    bool ok = true;
    bool quit = false;
    QString result = QStringLiteral("null");
    try {
        result = RunMethod(call, caller, ok, quit);
    } catch (const std::exception &e) {
        ok = false;
        result = JsStringLiteral(QString::fromUtf8(e.what()));
    }
    if (quit)
        return std::nullopt;
    return BuildResolveExpression(call.Id, ok, result);
}

void OnBindingCalled(std::string_view payloadUtf8, BridgeCaller caller)
{
    AssertUiThread("OnBindingCalled");
    // The calling page's origin must be one the program trusts; a page of any other site would otherwise
    // run programs, files and SQL of this machine. The gate comes before the call is read, and answers a
    // refused one itself.
    if (AdmitBridgeCall(caller, BridgeCallKind::Method, payloadUtf8) != BridgeAdmission::Allowed)
        return;
    AppendLog(QStringLiteral("WndProc:executionContextId:") + QString::number(caller.ContextId));
    const QString payload = QString::fromUtf8(payloadUtf8.data(), static_cast<qsizetype>(payloadUtf8.size()));
    if (!payload.isEmpty())
        AddMemo1Line(QStringLiteral("[binding] ") + LogExcerpt(payload));
    if (const std::optional<QString> answer = AnswerBindingCall(payload, caller))
        SendBridgeAnswer(caller, *answer);
}

void execScript(const QString &key, int contextId)
{
    AssertUiThread("execScript");
    AppendLog(QStringLiteral("execScript ") + key);
    if (key.isEmpty())
        return;
    try {
        const QString path = FileInFolder(g_IncludeDir, key);
        if (path.isEmpty()) {
            AppendLog(QStringLiteral("execScript refused: ") + key);
            return;
        }
        const ScriptFileText file = ReadScriptFile(path);
        if (file.refused) {
            AppendLog(QStringLiteral("execScript Error: ") + file.why);
            if (ScriptHost *script = BridgeHost().Script)
                NoteStepFailure(*script,
                                QStringLiteral("step ") + QString::number(script->CommandIndex + 1) +
                                    QStringLiteral(": execScript ") + file.why);
            return;
        }
        if (file.read != FileReadResult::Read && file.read != FileReadResult::Missing) {
            AppendLog(QStringLiteral("execScript Error: ") + file.why);
            return;
        }
        const QString expanded = HostExpandTokenTags(file.text);
        // The script runs where the call came from, with the tokens that page may have.
        EvalJS(g_CDPConn, StrGSession1, expanded, contextId);
    } catch (const std::exception &) {
        // A missing or failing script is the page's affair; the call is answered "ok" anyway.
    }
}
