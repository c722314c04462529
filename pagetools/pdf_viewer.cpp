/*
 * Reading the text of a PDF shown in the browser is split into steps that pass plain strings
 * along. The browser's target list yields the viewer frame's target id, attaching to that id
 * yields a session id, and scripts are then evaluated in that session. The wait for the target
 * comes first, then the attach, then the wait for the loaded document, then the text script. An
 * empty string stands for "nothing found" between the steps, and the requests share one
 * connection, each under a fresh id.
 */
#include "pagetools/pdf_viewer.h"

#include "cdp/cdp_commands.h"
#include "cdp/cdp_ids.h"
#include "cdp/cdp_params.h"
#include "cdp/devtools_abort.h"
#include "cdp/devtools_names.h"
#include "cdp/devtools_session.h"
#include "platform/json_reader.h"
#include "platform/program_log.h"
#include "platform/ui_thread.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

namespace {

// Bounds the two browser-level requests, the target list and the attach. Evaluations get their
// limit through CDP_Eval instead.
constexpr int kTargetReplyTimeoutMs = 10000;
constexpr int kViewerPollMs = 300;

} // namespace

QString PdfViewerTargetOf(const QString &reply)
{
    JsonDocument doc;
    doc.Parse(reply);
    const JsonValue *list = JsonFindMember(JsonGetObject(doc.RootObject(), "result"), "targetInfos");
    if (!list || !list->IsArray())
        return QString();
    const QString origin = QString::fromLatin1(kPdfViewerOrigin);
    for (const JsonValue &entry : list->GetArray()) {
        if (!entry.IsObject())
            continue;
        const QString type = JsonGetString(&entry, "type");
        const QString url = JsonGetString(&entry, "url");
        const QString targetId = JsonGetString(&entry, "targetId");
        // Both tests are needed: ordinary frames are also of type "iframe", and the address alone
        // does not tell what kind of target it is. The origin ends in "/", so the prefix covers
        // the complete host name.
        if (type == QLatin1String("iframe") && url.startsWith(origin)) {
            AppendLog(QStringLiteral("FindPdfViewerTargetId hit = ") + targetId + QStringLiteral(" url=") + url);
            return targetId;
        }
    }
    AppendLog(QStringLiteral("FindPdfViewerTargetId: not found"));
    return QString();
}

// The request carries no session because the target list belongs to the browser as a whole. An
// empty result means either that no viewer is listed or that the reply held no usable list.
QString FindPdfViewerTargetId()
{
    AssertUiThread("FindPdfViewerTargetId");
    const int id = NextCDPId();
    const QString message = BrowserCommandText(id, QStringLiteral("Target.getTargets"));
    AppendLog(QStringLiteral("FindPdfViewerTargetId req = ") + message);
    const QString reply = CDP_SendAndWait(g_CDPConn, message, id, kTargetReplyTimeoutMs);
    AppendLog(QStringLiteral("FindPdfViewerTargetId res = ") + reply);
    return PdfViewerTargetOf(reply);
}

// Looks the target up anew instead of taking an id from an earlier wait, so a frame that has been
// replaced meanwhile is not attached to by a stale id.
QString AttachPdfViewerTarget()
{
    AssertUiThread("AttachPdfViewerTarget");
    const QString targetId = FindPdfViewerTargetId();
    if (targetId.isEmpty()) {
        AppendLog(QStringLiteral("AttachPdfViewerTarget: targetId not found"));
        return QString();
    }
    const int id = NextCDPId();
    // With "flatten" the new session's messages travel over this same connection, marked by their
    // session id, which is the form CDP_Eval sends.
    const QString message = BrowserCommandText(id, QStringLiteral("Target.attachToTarget"),
                                               CDPParams().Add("targetId", targetId).Add("flatten", true).Text());
    AppendLog(QStringLiteral("AttachPdfViewerTarget req = ") + message);
    const QString reply = CDP_SendAndWait(g_CDPConn, message, id, kTargetReplyTimeoutMs);
    AppendLog(QStringLiteral("AttachPdfViewerTarget res = ") + reply);
    JsonDocument doc;
    doc.Parse(reply);
    QString sessionId;
    // A refused attach has no "sessionId" under "result" and ends here with an empty string; the
    // full reply is already in the log.
    if (!TryGetJsonString(JsonGetObject(doc.RootObject(), "result"), "sessionId", sessionId))
        return QString();
    AppendLog(QStringLiteral("AttachPdfViewerTarget sid = ") + sessionId);
    return sessionId;
}

// The deadline is tested before each lookup, so a timeout of 0 returns false without asking the
// browser. With 1000 ms and instant replies, lookups happen at about 0, 300, 600 and 900 ms, and
// the round at 1200 gives up. A slow reply can stretch the call past its limit, since a lookup has
// its own timeout.
bool WaitForPdfViewerTarget(int timeoutMs)
{
    AssertUiThread("WaitForPdfViewerTarget");
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        if (clock.elapsed() >= timeoutMs) {
            AppendLog(QStringLiteral("WaitForPdfViewerTarget timeout"));
            return false;
        }
        // No viewer can come any more: the run is stopping, or its browser is gone.
        if (DevToolsAborted() || DevTools().Ui.Session.BrowserLost || CDPReaderEnded()) {
            AppendLog(QStringLiteral("WaitForPdfViewerTarget: the browser is gone or the program is stopping"));
            return false;
        }
        const QString targetId = FindPdfViewerTargetId();
        if (!targetId.isEmpty()) {
            AppendLog(QStringLiteral("WaitForPdfViewerTarget hit = ") + targetId);
            return true;
        }
        // The sleep blocks this thread, so queued events are handled right after it, before the
        // next round tests the stop and browser-lost states again.
        QThread::msleep(kViewerPollMs);
        QCoreApplication::processEvents();
    }
}

// Returns the whole protocol reply, not the script's value, which sits under result.result.value.
// For an empty session id nothing is sent, and the JSON returned has the shape of the text
// script's own failure object, without the protocol's outer "result".
QString CDP_Eval(const QString &sessionId, const QString &expression, int timeoutMs)
{
    AssertUiThread("CDP_Eval");
    if (sessionId.isEmpty())
        return QStringLiteral(R"({"ok":false,"error":"empty sessionId"})");
    const int id = NextCDPId();
    // The scripts here are async functions, so without awaitPromise the reply would describe a
    // pending promise. With returnByValue the result arrives as JSON data instead of a handle to
    // an object in the page.
    const QString message = SessionCommandText(
        id, sessionId, QStringLiteral("Runtime.evaluate"),
        CDPParams().Add("expression", expression).Add("returnByValue", true).Add("awaitPromise", true).Text());
    AppendLog(QStringLiteral("CDP_Eval req = ") + message);
    const QString reply = CDP_SendAndWait(g_CDPConn, message, id, timeoutMs);
    AppendLog(QStringLiteral("CDP_Eval res = ") + reply);
    return reply;
}

// Each of the three lookups may take about 5 s, and the fifteen reading passes add up to 4.5 s of
// pauses, so the evaluation's timeout has to leave room for that.
QString PdfViewerTextScript()
{
    // Reading ends when two non-empty reads in a row have equal length. Lengths 0, 400, 900, 900
    // select again before the second pass and stop after the fourth with 900 characters. The
    // longest text is kept, so a later, shorter read cannot replace it, and an exception in a pass
    // merely uses that pass up.
    return QStringLiteral(R"JS((async () => {
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  // The viewer's frame is listed before the viewer inside it has loaded the document: give it a moment.
  const settled = async (find) => {
    for (let waited = 0; ; waited += 100) {
      const found = find();
      if (found || waited >= 5000) return found;
      await sleep(100);
    }
  };
  const viewer = await settled(() => document.querySelector('pdf-viewer'));
  if (!viewer) return { ok: false, error: 'pdf-viewer not found' };
  const controller = await settled(() => viewer.currentController);
  if (!controller) return { ok: false, error: 'currentController not found' };
  const plugin = await settled(() => (viewer.shadowRoot ? viewer.shadowRoot.querySelector('#plugin') : null));
  if (!plugin) return { ok: false, error: 'plugin not found' };
  try { viewer.focus(); } catch (e) {}
  try { plugin.focus(); } catch (e) {}
  try { controller.selectAll(); } catch (e) { return { ok: false, error: 'selectAll failed: ' + String(e) }; }
  let bestText = '', lastLen = -1, stableCount = 0, replyType = '', messageId = '';
  let emptyRead = false;
  for (let pass = 0; pass < 15; pass++) {
    try {
      // A selection made while the document was still loading stays empty: select again.
      if (emptyRead) controller.selectAll();
      const reply = await controller.getSelectedText();
      const text = reply && reply.selectedText ? String(reply.selectedText) : '';
      emptyRead = text.length === 0;
      if (text.length > bestText.length) bestText = text;
      if (reply && reply.type) replyType = String(reply.type);
      if (reply && reply.messageId !== null && reply.messageId !== undefined) messageId = String(reply.messageId);
      if (text.length > 0) {
        stableCount = text.length === lastLen ? stableCount + 1 : 0;
        lastLen = text.length;
        if (stableCount >= 1) break;
      }
    } catch (e) {}
    await sleep(300);
  }
  return { ok: bestText.length > 0, textLen: bestText.length, text: bestText, replyType: replyType, messageId: messageId };
})())JS");
}

// Does not check readiness itself beyond the script's own short waits. The script's ok, text and
// error fields come back nested inside the protocol reply.
QString GetPdfTextViaViewerController(const QString &sessionId, int timeoutMs)
{
    AssertUiThread("GetPdfTextViaViewerController");
    if (sessionId.isEmpty())
        return QStringLiteral(R"({"ok":false,"error":"empty sessionId"})");
    const QString script = PdfViewerTextScript();
    AppendLog(QStringLiteral("GetPdfTextViaViewerController js = ") + script);
    const QString reply = CDP_Eval(sessionId, script, timeoutMs);
    AppendLog(QStringLiteral("GetPdfTextViaViewerController res = ") + reply);
    return reply;
}

bool AwaitPdfViewerReady(const QString &sessionId)
{
    AssertUiThread("AwaitPdfViewerReady");
    const qint64 limitMs = CDPReplyLimit().count();
    // The page gives up a little after the wait here does, so that nothing is left polling in it.
    const QString script = QStringLiteral(R"JS((async () => {
  const until = Date.now() + %1;
  for (;;) {
    const viewer = document.querySelector('pdf-viewer');
    if (viewer && viewer.currentController && viewer.shadowRoot && viewer.shadowRoot.querySelector('#plugin'))
      return true;
    if (Date.now() > until) return false;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
})())JS")
                               .arg(limitMs + 1000);
    const QString reply = CDP_Eval(sessionId, script, static_cast<int>(limitMs));
    JsonDocument doc;
    doc.Parse(reply);
    // The outer "result" belongs to the protocol reply and the inner one describes the evaluated
    // value, as in {"result":{"result":{"type":"boolean","value":true}}}.
    const JsonValue *inner = JsonGetObject(JsonGetObject(doc.RootObject(), "result"), "result");
    const JsonValue *value = JsonFindMember(inner, "value");
    // A reply without a boolean, such as the one for an empty session id, counts as not ready.
    const bool ready = value && value->IsBool() && value->GetBool();
    if (!ready)
        AppendLog(QStringLiteral("AwaitPdfViewerReady: the viewer did not load its document"));
    return ready;
}

QString PdfFileUrl(const QString &path)
{
    QString url = path;
    url.replace(u'\\', u'/');
    // An absolute path brings its own leading slash.
    if (!url.startsWith(QLatin1String("file:///")))
        url.prepend(url.startsWith(u'/') ? QLatin1String("file://") : QLatin1String("file:///"));
    return url;
}
