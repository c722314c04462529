/*
 * Turns four kinds of browser event into one record per request id and mirrors each stored record
 * in the registered grid. A sent request starts a record; its response and its end each copy that
 * record, change the copy and hand it to Store, which alone writes the table and then the row.
 * Each handler body runs inside Guarded, so a standard exception ends only that event.
 * ClearNetworkRequests starts the next page's count.
 */
#include "cdp/network_monitor.h"

#include "cdp/devtools_names.h"
#include "cdp/devtools_session.h"
#include "cdp/network_grid.h"
#include "platform/program_log.h"
#include "platform/text_helpers.h"
#include "platform/ui_thread.h"

#include <exception>
#include <utility>

namespace {

// Without a registered grid the record is still kept, only not shown.
void ShowRow(const TNetRequest &request)
{
    if (TStringGrid *grid = NetworkGrid())
        UpsertNetworkRow(*grid, request);
}

// Runs one handler body; a failure is logged with the handler's name and goes no further.
template <typename Body> void Guarded(const char *name, Body body)
{
    // The body is a lambda, so an early return in a handler leaves the body alone and logs
    // nothing.
    try {
        body();
    } catch (const std::exception &e) {
        AppendLog(QString::fromLatin1(name) + " Error: " + QString::fromUtf8(e.what()));
    }
}

// A text of an event as the record keeps it.
QString Kept(const QString &text)
{
    // The mark is added after the cut: a text of 2048 characters stays as it is, one of 2049 is
    // cut and gets it.
    return text.size() <= kNetTextKept ? text : LeftWhole(text, kNetTextKept) + QChar(0x2026);
}

QString KeptString(const JsonValue *object, const char *name) { return Kept(JsonGetString(object, name)); }

// Stores the record under its id, replacing an entry whole, and shows it. A new id past the table's
// bound is counted instead.
void Store(const QString &id, const TNetRequest &request)
{
    // A full table still takes updates of the ids it holds. The counter is compared before it is
    // raised, so only the first request turned away is logged.
    if (g_NetRequests.size() >= kNetRequestsKept && g_NetRequests.find(id) == g_NetRequests.end()) {
        if (DevTools().Ui.NetMonitor.Unkept++ == 0)
            AppendLog(QStringLiteral("Network monitor: this page has made %1 requests; later ones are not kept")
                          .arg(kNetRequestsKept));
        return;
    }
    // The table comes first, so a failure of the grid leaves the record up to date.
    g_NetRequests[id] = request;
    ShowRow(request);
}

} // namespace

// Empties the table only: the grid keeps its rows until it is reset. Zeroing the count also lets
// the next page log its own first overflow.
void ClearNetworkRequests()
{
    AssertUiThread("ClearNetworkRequests");
    g_NetRequests.clear();
    if (const auto unkept = std::exchange(DevTools().Ui.NetMonitor.Unkept, 0))
        AppendLog(QStringLiteral("Network monitor: %1 requests of the last page were not kept").arg(unkept));
}

void HandleNetworkRequestWillBeSent(const JsonValue *root)
{
    AssertUiThread("HandleNetworkRequestWillBeSent");
    Guarded("HandleNetworkRequestWillBeSent", [root] {
        const JsonValue *params = JsonGetObject(root, "params");
        if (!params)
            return;
        // Taken uncut, unlike the other texts: it is the key by which later events find the
        // record, and two long ids could become equal once cut.
        const QString requestId = JsonGetString(params, "requestId");
        const QString loaderId = KeptString(params, "loaderId");
        const QString type = KeptString(params, "type");
        const JsonValue *request = JsonGetObject(params, "request");
        if (!request)
            return;
        const QString url = KeptString(request, "url");
        const QString method = KeptString(request, "method");
        if (DevTools().Ui.NetMonitor.WaitMainDocument) {
            if (type != QLatin1String("Document"))
                return;
            DevTools().Ui.NetMonitor.WaitMainDocument = false;
            DevTools().Ui.NetMonitor.MainLoaderId = loaderId;
        }
        const JsonValue *initiator = JsonGetObject(params, "initiator");

        // Starts from an empty record even when the id is known. A redirect comes under the same
        // request id, and the status, size or error of the earlier hop must not stay.
        TNetRequest r;
        r.RequestId = requestId;
        r.LoaderId = loaderId;
        r.Url = url;
        r.Method = method;
        r.Host = ExtractHostFromUrl(url);
        r.ResourceType = type;
        r.InitiatorType = initiator ? KeptString(initiator, "type") : QString();
        r.State = QStringLiteral("Request");
        Store(requestId, r);
    });
}

void HandleNetworkResponseReceived(const JsonValue *root)
{
    AssertUiThread("HandleNetworkResponseReceived");
    Guarded("HandleNetworkResponseReceived", [root] {
        const JsonValue *params = JsonGetObject(root, "params");
        if (!params)
            return;
        const QString requestId = JsonGetString(params, "requestId");
        const QString loaderId = KeptString(params, "loaderId");
        const auto it = g_NetRequests.find(requestId);
        // An id sent before the last clear, or turned away by the full table, has no record to
        // complete.
        if (it == g_NetRequests.end())
            return;
        const JsonValue *response = JsonGetObject(params, "response");
        if (!response)
            return;
        // Works on a copy, so an exception while the event is read leaves the stored record
        // unchanged.
        TNetRequest r = it->second;
        r.RequestId = requestId;
        r.LoaderId = loaderId;
        r.State = QStringLiteral("Response");
        r.Url = KeptString(response, "url");
        // The address is replaced by the response's, but a host already taken from the request
        // stays.
        if (r.Host.isEmpty())
            r.Host = ExtractHostFromUrl(r.Url);
        r.Status = JsonGetInt(response, "status");
        r.MimeType = KeptString(response, "mimeType");
        r.RemoteIPAddress = KeptString(response, "remoteIPAddress");
        Store(requestId, r);
    });
}

void HandleNetworkLoadingFinished(const JsonValue *root)
{
    AssertUiThread("HandleNetworkLoadingFinished");
    Guarded("HandleNetworkLoadingFinished", [root] {
        const JsonValue *params = JsonGetObject(root, "params");
        if (!params)
            return;
        const QString requestId = JsonGetString(params, "requestId");
        const auto it = g_NetRequests.find(requestId);
        if (it == g_NetRequests.end())
            return;
        TNetRequest r = it->second;
        r.State = QStringLiteral("Finished");
        r.EncodedDataLength = JsonGetDouble(params, "encodedDataLength");
        Store(requestId, r);
    });
}

void HandleNetworkLoadingFailed(const JsonValue *root)
{
    AssertUiThread("HandleNetworkLoadingFailed");
    Guarded("HandleNetworkLoadingFailed", [root] {
        const JsonValue *params = JsonGetObject(root, "params");
        if (!params)
            return;
        const QString requestId = JsonGetString(params, "requestId");
        // An unknown id does not end the handler here: the failure gets a record of its own, with
        // just the id, state and error text. A known one keeps what it had, such as its status.
        TNetRequest r;
        if (const auto it = g_NetRequests.find(requestId); it != g_NetRequests.end())
            r = it->second;
        r.RequestId = requestId;
        r.State = QStringLiteral("Failed");
        r.ErrorText = KeptString(params, "errorText");
        Store(requestId, r);
    });
}
