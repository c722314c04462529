#include "scripting/page_scripts.h"

#include "cdp/cdp_commands.h"
#include "cdp/cdp_eval.h"
#include "cdp/cdp_ids.h"
#include "cdp/cdp_message_processing.h"
#include "cdp/cdp_session.h"
#include "cdp/devtools_names.h"
#include "platform/app_folders.h"
#include "platform/program_log.h"
#include "platform/script_file.h"
#include "platform/text_helpers.h"
#include "platform/ui_thread.h"
#include "scripting/command_file.h"
#include "scripting/token_store.h"

#include <QDir>
#include <QFileInfo>

#include <functional>

QString IncludeFilePath(const QString &includeDir, const QString &name)
{
    QString relative = name;
    relative.replace(u'\\', u'/');
    if (relative.startsWith(u'/') || QDir::isAbsolutePath(relative))
        return QString();
    for (const QString &part : relative.split(u'/'))
        if (part == QLatin1String(".."))
            return QString();
    return includeDir + relative;
}

QString BuildExecJSMessage(int id, const QString &sessionId, const QString &script, int execContextId)
{
    QString params =
        QStringLiteral("\"expression\":") + JsonStringLiteral(script) + QStringLiteral(",\"awaitPromise\":false");
    if (execContextId != 0)
        params += QStringLiteral(",\"contextId\":") + QString::number(execContextId);
    return QStringLiteral("{  \"id\":") + QString::number(id) + QStringLiteral(",  \"sessionId\":") +
        JsonStringLiteral(sessionId) + QStringLiteral(",  \"method\":\"Runtime.evaluate\",  \"params\":{") + params +
        QStringLiteral("}}");
}

void ExecJS(const QString &script)
{
    AssertUiThread("ExecJS");
    ExecJS(script, g_ExecContextId);
}

void ExecJS(const QString &script, int contextId)
{
    AssertUiThread("ExecJS");
    if (StrGSession1.isEmpty())
        return;
    try {
        AppendLog(QStringLiteral("ExecJS_g_ExecContextId: ") + QString::number(g_ExecContextId));
        AppendLog(QStringLiteral("ExecJS_g_mainContextId: ") + QString::number(g_mainContextId));
        const int fallback = g_ExecContextId != 0 ? g_ExecContextId : g_mainContextId;
        AppendLog(QStringLiteral("ExecJS_contextId: ") + QString::number(fallback));
        AppendLog(QStringLiteral("ExecJS_StrGSession1: ") + StrGSession1);
        const int used = contextId;
        const QString message = BuildExecJSMessage(NextCDPId(), StrGSession1, script, used);
        AppendLog(QStringLiteral("ExecJS_contextId: ") + QString::number(used));
        AppendLog(QStringLiteral("ExecJS: ") + message);
        CDP_Send(g_CDPConn, message);
    } catch (const std::exception &e) {
        AppendLog(QStringLiteral("ExecJS error: ") + QString::fromUtf8(e.what()));
    }
}

namespace {

// Evaluates include/`name`, its tags replaced by what `replace` gives; `heldTag` is set when `replace`
// cleared `run` for a tag, and nothing is evaluated then.
IncludeOutcome EvaluateInclude(const QString &name, int contextId, bool *heldTag,
                               const std::function<QString(const QString &name, bool &run)> &replace)
{
    AppendLog(QStringLiteral("IncludeJS ") + name);
    // A name a tag emptied (a token that is not there) names no script: nothing ran that was asked for.
    if (name.isEmpty())
        return {false, QStringLiteral("no file named"), false, false};
    const QString path = IncludeFilePath(g_IncludeDir, name);
    if (path.isEmpty()) {
        AppendLog(QStringLiteral("IncludeJS - refused, not a name inside include/: ") + name);
        return {false, QStringLiteral("refused, not a name inside include/: ") + name, false, false};
    }
    const ScriptFileText file = ReadScriptFile(path);
    const QString &text = file.text;
    IncludeOutcome outcome;
    if (file.read == FileReadResult::Refused || file.read == FileReadResult::Unreadable) {
        AppendLog(QStringLiteral("IncludeJS Error: ") + file.why);
        return {false, file.why, file.refused, false};
    }
    // A missing file runs as the empty script; whoever asked for it learns that it did nothing.
    if (file.read == FileReadResult::Missing)
        outcome = {false, QStringLiteral("include file \"") + path + QStringLiteral("\" is missing"), false, false};
    try {
        bool run = true;
        const QString script =
            ExpandTokenTagsWith(text, [&](const QString &tag, QStringView) { return replace(tag, run); });
        if (!run) {
            *heldTag = true;
            return {false, QStringLiteral("it holds a tag")};
        }
        EvalJSChecked(g_CDPConn, StrGSession1, script, contextId);
    } catch (const std::exception &e) {
        // Nothing is logged: the page's own errors in its scripts are its own.
        if (outcome.ran)
            outcome = {false, QString::fromUtf8(e.what())};
    }
    return outcome;
}

} // namespace

IncludeOutcome IncludeJS(const QStringList &tokens, const QString &name, int contextId)
{
    AssertUiThread("IncludeJS");
    bool heldTag = false;
    return EvaluateInclude(name, contextId, &heldTag,
                           [&tokens](const QString &tag, bool &) { return GetToken(tokens, tag); });
}

bool IncludeJSWithoutTokens(const QString &name, int contextId, IncludeOutcome *outcome)
{
    AssertUiThread("IncludeJSWithoutTokens");
    bool heldTag = false;
    IncludeOutcome went = EvaluateInclude(name, contextId, &heldTag, [](const QString &, bool &run) {
        run = false;
        return QString();
    });
    if (outcome)
        *outcome = std::move(went);
    return !heldTag;
}

ScriptFileText ReadScriptFile(const QString &path)
{
    // Judged as the command script is at the start, on what is read: the file, and every folder on its
    // way below include/ and above it, must be what only this account (or root) can change.
    ScriptFileText file;
    QByteArray bytes;
    QString othersCanChange;
    file.read = ReadFileOnlyThisAccountCanChange(path, kIncludeFileCap, &bytes, &file.why, &othersCanChange);
    if (!othersCanChange.isEmpty()) {
        file.refused = true;
        file.why = QStringLiteral("Refused script file \"") + path + QStringLiteral("\": ") + othersCanChange;
    }
    if (file.read == FileReadResult::Read)
        file.text = TextOfUtf8File(std::move(bytes));
    return file;
}
