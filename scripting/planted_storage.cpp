#include "scripting/planted_storage.h"

#include "cdp/cdp_commands.h"
#include "cdp/cdp_ids.h"
#include "cdp/cdp_message_processing.h"
#include "cdp/cdp_params.h"
#include "cdp/devtools_names.h"
#include "cdp/devtools_session.h"
#include "platform/json_reader.h"
#include "platform/name_lookup.h"
#include "platform/program_log.h"
#include "platform/tcp_sockets.h"
#include "platform/ui_thread.h"
#include "scripting/bridge_host_links.h"

#include <QHash>
#include <QUrl>

#include <vector>

namespace {

// How long a name's lookup may hold the UI thread; once a run for each name.
constexpr std::chrono::milliseconds kNameLookupLimit{2000};
// Names kept with what their lookup found; past it the list starts afresh.
constexpr qsizetype kMaxKnownNames = 256;

const char *const kBlankPage = "about:blank";

void RememberName(const QString &host, bool local)
{
    QHash<QString, bool> &names = BridgeHost().LocalHostNames;
    if (names.size() >= kMaxKnownNames && !names.contains(host))
        names.clear();
    // A name once seen leading here stays so for the run, whatever a later answer says.
    names[host] = local || names.value(host, false);
}

// "localhost" and the names below it, which the browser takes to this machine without asking.
bool IsLiteralLocalName(const QString &name)
{
    return name == QLatin1String("localhost") || name.endsWith(QLatin1String(".localhost"));
}

const char *const kFilesOrigin = "file://";

// What shares cookies with the pages of `origin`: its host, whatever the port. Local files all share
// one storage, under "file://".
QString HostOfOrigin(const QString &origin)
{
    const QUrl url(origin);
    if (url.scheme().compare(QLatin1String("file"), Qt::CaseInsensitive) == 0)
        return QLatin1String(kFilesOrigin);
    return url.host().toLower();
}

bool CameFromThisMachine(const ExecutionContextInfo &context)
{
    return !context.Source.Address.isEmpty() && IsAddressOfThisMachine(context.Source.Address.toStdString());
}

// The host of the context's page when that page is on this machine: fetched from here, or, when it came
// from no server seen (a service worker's, a cache's), named so. A name not yet looked up is looked up
// only with `lookUp`; otherwise it counts as this machine's: the names of refused pages are a page's to
// choose, and each lookup may hold the UI thread up to its limit.
QString LocalHostOf(const ExecutionContextInfo &context, bool lookUp)
{
    const QString host = HostOfOrigin(context.Origin);
    if (host.isEmpty() || host == QLatin1String(kFilesOrigin))
        return host;
    if (!context.Source.Address.isEmpty()) {
        if (!CameFromThisMachine(context))
            return QString();
        RememberName(host, true);
        return host;
    }
    if (!lookUp && !BridgeHost().LocalHostNames.contains(host) && !IsLiteralLocalName(host))
        return host;
    return IsLocalHostName(host) ? host : QString();
}

// Drops the refused pages whose contexts are gone; true when one of `host` (any, for an empty one) is
// still open.
bool RefusedPageOpen(const QString &host = QString())
{
    std::vector<int> &pages = BridgeHost().OpenRefusedPages;
    std::erase_if(pages, [](int id) { return ExecutionContext(id) == nullptr; });
    for (const int id : pages) {
        const ExecutionContextInfo *context = ExecutionContext(id);
        if (host.isEmpty() || HostOfOrigin(context->Origin) == host)
            return true;
    }
    return false;
}

// Clears the storage of `origin` (cookies of its host with it); the browser's reply.
QString ClearStorageOf(const QString &origin)
{
    const int id = NextCDPId();
    return CDP_SendAndWait(g_CDPConn,
                           // On the page's session: the browser's own target has no storage of a profile to clear.
                           SessionCommandText(id, StrGSession1, QStringLiteral("Storage.clearDataForOrigin"),
                                              CDPParams().Add("origin", origin).Add("storageTypes", "all").Text()),
                           id, static_cast<int>(CDPReplyLimit().count()));
}

// True when the browser still holds a cookie that `origin`'s pages would get.
bool CookiesLeftFor(const QString &origin)
{
    const int id = NextCDPId();
    const QString reply =
        CDP_SendAndWait(g_CDPConn,
                        SessionCommandText(id, StrGSession1, QStringLiteral("Network.getCookies"),
                                           CDPParams().Add("urls", QStringList{origin + u'/'}).Text()),
                        id, static_cast<int>(CDPReplyLimit().count()));
    const QString cookies = JsonMemberJsonText(JsonMemberJsonText(reply, "result"), "cookies");
    return !cookies.isEmpty() && cookies != QLatin1String("[]");
}

// Sends the main frame to about:blank and waits until no refused page of this machine is open.
void LeaveRefusedPages()
{
    if (!RefusedPageOpen())
        return;
    AppendLog(QStringLiteral("Leaving the refused page of this machine before its storage is cleared"));
    BridgeHost().BlankAfterRefusedPage = true;
    BridgeHost().BlankPageLoaded = false;
    // Gone means the blank page has loaded, not only that the refused page's contexts were cleared: the
    // refused page's last writes (its pagehide's cookies) travel to the browser apart from the events
    // that say it went. The load is seen as its event comes (NoteLoadEvent): the hook that the event
    // runs waits for this wait to end.
    const int id = NextCDPId();
    const QString reply = CDP_SendAndWait(g_CDPConn, BuildNavigateMessage(id, StrGSession1, QLatin1String(kBlankPage)),
                                          id, static_cast<int>(CDPReplyLimit().count()));
    if (JsonMemberJsonText(reply, "result").isEmpty())
        AppendLog(QStringLiteral("The refused page was not left: ") + LogExcerpt(reply));
    else if (!WaitHandlingEvents(
                 [] {
                     return !RefusedPageOpen() && BridgeHost().BlankPageLoaded &&
                         DevTools().Ui.Page.MainFrameUrl == QLatin1String(kBlankPage);
                 },
                 CDPReplyLimit()))
        AppendLog(QStringLiteral("The refused page was not gone in time"));
}

} // namespace

bool IsLocalHostName(const QString &host)
{
    AssertUiThread("IsLocalHostName");
    const QString name = host.toLower();
    if (name.isEmpty())
        return false;
    if (IsLiteralLocalName(name))
        return true;
    const auto known = BridgeHost().LocalHostNames.constFind(name);
    if (known != BridgeHost().LocalHostNames.constEnd())
        return known.value();
    // A name the resolver cannot answer for now leads the browser nowhere through it either; should it
    // lead here later, the page's own address says so (LocalHostOf).
    const bool local = LookUpHostName(name.toStdString(), kNameLookupLimit) == NameLookup::ThisMachine;
    RememberName(name, local);
    return local;
}

void NoteRefusedPage(int contextId, const ExecutionContextInfo &context)
{
    AssertUiThread("NoteRefusedPage");
    // The program's own world stores nothing, and its origin on a new document can be the refused page's.
    if (context.ProgramWorld)
        return;
    const QString host = LocalHostOf(context, false);
    if (host.isEmpty())
        return;
    // This account's own server at an address no step names is refused, but what it stores is its own.
    if (CameFromThisMachine(context) &&
        LocalListenerOwner(context.Source.Address.toStdString(), context.Source.Port) == ListenerOwner::ThisAccount)
        return;
    std::vector<int> &pages = BridgeHost().OpenRefusedPages;
    if (std::find(pages.begin(), pages.end(), contextId) == pages.end()) {
        std::erase_if(pages, [](int id) { return ExecutionContext(id) == nullptr; });
        pages.push_back(contextId);
    }
    // Cookies belong to the host, not to the port: every origin of the host may read what this page sets.
    BridgeHost().StorageClearedOrigins.removeIf(
        [&host](const QString &origin) { return HostOfOrigin(origin) == host; });
}

bool IsStorageOfPageClean(int contextId, const ExecutionContextInfo &context, const QString &origin)
{
    AssertUiThread("IsStorageOfPageClean");
    const QString host = LocalHostOf(context, true);
    if (host.isEmpty())
        return true;
    if (BridgeHost().StorageClearedOrigins.contains(origin) && !RefusedPageOpen(host))
        return true;
    const auto found = DevTools().Ui.Page.Contexts.find(contextId);
    if (found != DevTools().Ui.Page.Contexts.end())
        found->second.Refused = true;
    AppendLog(QStringLiteral("Page of ") + LogExcerpt(context.Origin) + QStringLiteral(" refused (context=") +
              QString::number(contextId) +
              QStringLiteral("): its storage is not cleared since the run began or a page of its host was refused"));
    return false;
}

void ClearStorageOfLocalOrigins()
{
    AssertUiThread("ClearStorageOfLocalOrigins");
    LeaveRefusedPages();
    BridgeHostLinks &host = BridgeHost();
    // Local files are this machine's pages too, listed or not: a step may show one.
    QStringList origins = host.AllowedOrigins;
    if (!origins.contains(QLatin1String(kFilesOrigin)))
        origins.append(QLatin1String(kFilesOrigin));
    for (const QString &origin : origins) {
        if (host.StorageClearedOrigins.contains(origin) ||
            (origin != QLatin1String(kFilesOrigin) && !IsLocalHostName(HostOfOrigin(origin))))
            continue;
        if (RefusedPageOpen(HostOfOrigin(origin))) {
            AppendLog(QStringLiteral("Storage of ") + origin + QStringLiteral(" not cleared: a refused page of ") +
                      HostOfOrigin(origin) + QStringLiteral(" is still open"));
            continue;
        }
        QString reply = ClearStorageOf(origin);
        // A cookie the refused page set as it went can reach the browser's store after the clear: the
        // clear is made again while one is left, a few rounds at most.
        for (int round = 0; round < 3 && origin != QLatin1String(kFilesOrigin) &&
             !JsonMemberJsonText(reply, "result").isEmpty() && CookiesLeftFor(origin);
             ++round)
            reply = ClearStorageOf(origin);
        if (JsonMemberJsonText(reply, "result").isEmpty()) {
            AppendLog(QStringLiteral("Storage of ") + origin + QStringLiteral(" not cleared: ") + LogExcerpt(reply));
            continue;
        }
        host.StorageClearedOrigins.append(origin);
        AppendLog(QStringLiteral("Storage of ") + origin + QStringLiteral(" cleared"));
    }
}

void NoteLoadEvent()
{
    AssertUiThread("NoteLoadEvent");
    if (BridgeHost().BlankAfterRefusedPage && DevTools().Ui.Page.MainFrameUrl == QLatin1String(kBlankPage))
        BridgeHost().BlankPageLoaded = true;
}

bool TakeLoadOfBlankAfterRefusedPage()
{
    AssertUiThread("TakeLoadOfBlankAfterRefusedPage");
    if (!BridgeHost().BlankAfterRefusedPage)
        return false;
    BridgeHost().BlankAfterRefusedPage = false;
    BridgeHost().BlankPageLoaded = false;
    return DevTools().Ui.Page.MainFrameUrl == QLatin1String(kBlankPage);
}
