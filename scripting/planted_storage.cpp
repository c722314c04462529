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
#include "scripting/bridge_host.h"
#include "scripting/bridge_host_links.h"

#include <QHash>
#include <QUrl>

#include <algorithm>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// How long a name's lookup may hold the UI thread; once a run for each name.
constexpr std::chrono::milliseconds kNameLookupLimit{2000};
// Names kept with what their lookup found; past it the list starts afresh.
constexpr qsizetype kMaxKnownNames = 256;
// How often the storage of one origin is cleared while cookies still reach it.
constexpr int kClearRounds = 3;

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

// What shares cookies with the pages of `origin`: its host, whatever the port. Local files all share
// one storage, under "file://".
QString HostOfOrigin(const QString &origin)
{
    const QUrl url(origin);
    if (url.scheme().compare(QLatin1String("file"), Qt::CaseInsensitive) == 0)
        return QLatin1String(kFileOrigin);
    return url.host().toLower();
}

// The hosts a page of `host` can set cookies for: its site, the last two labels of its name (the
// browser's rule for a name whose suffix no registry lists, "localhost" among them; for a listed one,
// such as co.uk, a wider set, which clears more than it needs to and never less). An address has no
// site above it.
QString SiteOfHost(const QString &host)
{
    if (host == QLatin1String(kFileOrigin) || host.contains(u':'))
        return host;
    if (std::all_of(host.begin(), host.end(), [](QChar c) { return c == u'.' || c.isDigit(); }))
        return host;
    const qsizetype last = host.lastIndexOf(u'.');
    const qsizetype second = last > 0 ? host.lastIndexOf(u'.', last - 1) : -1;
    return second < 0 ? host : host.mid(second + 1);
}

QString SiteOfOrigin(const QString &origin) { return SiteOfHost(HostOfOrigin(origin)); }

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
    if (host.isEmpty() || host == QLatin1String(kFileOrigin))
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

// Drops the refused pages whose contexts are gone; true when one is still open.
bool RefusedPageOpen()
{
    std::vector<int> &pages = BridgeHost().OpenRefusedPages;
    std::erase_if(pages, [](int id) { return ExecutionContext(id) == nullptr; });
    return !pages.empty();
}

// How long a wait that must end by `deadline` may last: ReplyTimeout at most, nothing once it has passed.
std::chrono::milliseconds Left(Clock::time_point deadline)
{
    const auto now = Clock::now();
    if (deadline <= now)
        return std::chrono::milliseconds::zero();
    return std::min(CDPReplyLimit(), std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
}

int LeftMs(Clock::time_point deadline) { return static_cast<int>(Left(deadline).count()); }

// Clears the storage of `origin` (cookies of its host with it); the browser's reply.
QString ClearStorageOf(const QString &origin, Clock::time_point deadline)
{
    const int id = NextCDPId();
    return CDP_SendAndWait(g_CDPConn,
                           // On the page's session: the browser's own target has no storage of a profile to clear.
                           SessionCommandText(id, StrGSession1, QStringLiteral("Storage.clearDataForOrigin"),
                                              CDPParams().Add("origin", origin).Add("storageTypes", "all").Text()),
                           id, LeftMs(deadline));
}

struct Cookie {
    QString name;
    QString domain;
    QString path;
};

// The cookies the browser holds that `origin`'s pages would get: those of its host, and those a page of
// its site set for the site (clearing the origin's storage leaves these). False when it did not answer.
bool CookiesFor(const QString &origin, Clock::time_point deadline, std::vector<Cookie> *cookies)
{
    cookies->clear();
    const int id = NextCDPId();
    const QString reply =
        CDP_SendAndWait(g_CDPConn,
                        SessionCommandText(id, StrGSession1, QStringLiteral("Network.getCookies"),
                                           CDPParams().Add("urls", QStringList{origin + u'/'}).Text()),
                        id, LeftMs(deadline));
    JsonDocument doc;
    const JsonValue *list =
        doc.Parse(reply) ? JsonFindMember(JsonGetObject(doc.RootObject(), "result"), "cookies") : nullptr;
    if (!list || !list->IsArray())
        return false;
    for (const JsonValue &item : list->GetArray())
        cookies->push_back(
            {JsonGetString(&item, "name"), JsonGetString(&item, "domain"), JsonGetString(&item, "path")});
    return true;
}

void DeleteCookies(const std::vector<Cookie> &cookies, Clock::time_point deadline)
{
    for (const Cookie &cookie : cookies) {
        const int id = NextCDPId();
        CDP_SendAndWait(
            g_CDPConn,
            SessionCommandText(
                id, StrGSession1, QStringLiteral("Network.deleteCookies"),
                CDPParams().Add("name", cookie.name).Add("domain", cookie.domain).Add("path", cookie.path).Text()),
            id, LeftMs(deadline));
    }
}

// Clears what `origin`'s pages would read; empty when it is gone, otherwise why not.
QString ClearOrigin(const QString &origin, Clock::time_point deadline)
{
    for (int round = 0; round < kClearRounds; ++round) {
        const QString reply = ClearStorageOf(origin, deadline);
        if (JsonMemberJsonText(reply, "result").isEmpty())
            return LogExcerpt(reply);
        if (origin == QLatin1String(kFileOrigin))
            return QString();
        // A cookie the refused page set as it went can reach the browser's store after the clear, and a
        // cookie set for the site above the host outlives it: whatever still reaches the origin goes.
        std::vector<Cookie> cookies;
        if (!CookiesFor(origin, deadline, &cookies))
            return QStringLiteral("its cookies could not be listed");
        if (cookies.empty())
            return QString();
        DeleteCookies(cookies, deadline);
    }
    return QStringLiteral("cookies still reach it");
}

// Sends the main frame to about:blank and waits until the refused pages of this machine are seen to go:
// the blank page has loaded, and their contexts are gone. True when they were; then no site keeps a
// refused page.
bool LeaveRefusedPages(Clock::time_point deadline)
{
    BridgeHostLinks &host = BridgeHost();
    if (host.SitesOfRefusedPages.isEmpty() && !RefusedPageOpen())
        return true;
    if (Left(deadline) <= std::chrono::milliseconds::zero()) {
        AppendLog(QStringLiteral("The refused page was not left: the step's time ran out"));
        return false;
    }
    AppendLog(QStringLiteral("Leaving the refused page of this machine before its storage is cleared"));
    host.BlankAfterRefusedPage = true;
    host.BlankPageLoaded = false;
    // Gone means the blank page has loaded, not only that the refused page's contexts were cleared: the
    // refused page's last writes (its pagehide's cookies) travel to the browser apart from the events
    // that say it went. The load is seen as its event comes (NoteLoadEvent): the hook that the event
    // runs waits for this wait to end.
    const int id = NextCDPId();
    const QString reply = CDP_SendAndWait(g_CDPConn, BuildNavigateMessage(id, StrGSession1, QLatin1String(kBlankPage)),
                                          id, LeftMs(deadline));
    if (JsonMemberJsonText(reply, "result").isEmpty()) {
        AppendLog(QStringLiteral("The refused page was not left: ") + LogExcerpt(reply));
        return false;
    }
    const bool gone = WaitHandlingEvents(
        [] {
            return !RefusedPageOpen() && BridgeHost().BlankPageLoaded &&
                DevTools().Ui.Page.MainFrameUrl == QLatin1String(kBlankPage);
        },
        Left(deadline));
    if (!gone) {
        // Its site stays not clean until a blank page is seen to load after it.
        AppendLog(QStringLiteral("The refused page was not gone in time; the storage of ") +
                  host.SitesOfRefusedPages.join(QStringLiteral(", ")) + QStringLiteral(" stays not cleared"));
        return false;
    }
    host.SitesOfRefusedPages.clear();
    return true;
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

QString LocalSiteOf(const ExecutionContextInfo &context)
{
    AssertUiThread("LocalSiteOf");
    const QString host = LocalHostOf(context, false);
    return host.isEmpty() ? QString() : SiteOfHost(host);
}

QString NoteRefusedPage(int contextId, const ExecutionContextInfo &context)
{
    AssertUiThread("NoteRefusedPage");
    // The program's own world stores nothing, and its origin on a new document can be the refused page's.
    if (context.ProgramWorld)
        return QString();
    const QString host = LocalHostOf(context, false);
    if (host.isEmpty())
        return QString();
    // This account's own server at an address no step names is refused, but what it stores is its own.
    if (CameFromThisMachine(context) &&
        LocalListenerOwner(context.Source.Address.toStdString(), context.Source.Port) == ListenerOwner::ThisAccount)
        return QString();
    BridgeHostLinks &links = BridgeHost();
    if (std::find(links.OpenRefusedPages.begin(), links.OpenRefusedPages.end(), contextId) ==
        links.OpenRefusedPages.end()) {
        RefusedPageOpen();
        links.OpenRefusedPages.push_back(contextId);
    }
    // Cookies belong to the host, not to the port, and a page may set them for the site above its host:
    // every origin of the site may read what this page sets.
    const QString site = SiteOfHost(host);
    if (!links.SitesOfRefusedPages.contains(site))
        links.SitesOfRefusedPages.append(site);
    links.StorageClearedOrigins.removeIf([&site](const QString &origin) { return SiteOfOrigin(origin) == site; });
    return site;
}

bool IsStorageOfPageClean(const ExecutionContextInfo &context, const QString &origin)
{
    AssertUiThread("IsStorageOfPageClean");
    const QString host = LocalHostOf(context, true);
    if (host.isEmpty())
        return true;
    return BridgeHost().StorageClearedOrigins.contains(origin) &&
        !BridgeHost().SitesOfRefusedPages.contains(SiteOfHost(host));
}

void ClearStorageOfLocalOrigins(std::chrono::steady_clock::time_point deadline)
{
    AssertUiThread("ClearStorageOfLocalOrigins");
    LeaveRefusedPages(deadline);
    BridgeHostLinks &host = BridgeHost();
    // Local files are this machine's pages too, listed or not: a step may show one.
    QStringList origins = host.AllowedOrigins;
    if (!origins.contains(QLatin1String(kFileOrigin)))
        origins.append(QLatin1String(kFileOrigin));
    for (const QString &origin : origins) {
        if (host.StorageClearedOrigins.contains(origin) ||
            (origin != QLatin1String(kFileOrigin) && !IsLocalHostName(HostOfOrigin(origin))))
            continue;
        const QString site = SiteOfOrigin(origin);
        if (host.SitesOfRefusedPages.contains(site)) {
            AppendLog(QStringLiteral("Storage of ") + origin + QStringLiteral(" not cleared: a refused page of ") +
                      site + QStringLiteral(" was not seen to go"));
            continue;
        }
        if (Left(deadline) <= std::chrono::milliseconds::zero()) {
            AppendLog(QStringLiteral("Storage of ") + origin + QStringLiteral(" not cleared: the step's time ran out"));
            continue;
        }
        if (const QString why = ClearOrigin(origin, deadline); !why.isEmpty()) {
            AppendLog(QStringLiteral("Storage of ") + origin + QStringLiteral(" not cleared: ") + why);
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
