#pragma once

#include <QString>

#include <chrono>

struct ExecutionContextInfo;

// What a page the bridge's gate refused on this machine leaves in the external browser's profile, and
// what another account's page left there in an earlier run, must not reach a page the gate trusts: a
// page of another account's server (or of a service worker, a cache) at a port of this machine can store
// under its origin (localStorage, IndexedDB, Cache Storage) and set cookies of its host, which every
// port of that host shares, and of the site above its host (evil.a.localhost may set a cookie of
// a.localhost, which app.a.localhost then reads); a local file another account wrote can store under
// "file://", which every local file shares. So an origin of this machine (local files among them) is
// trusted only while its storage is clean: cleared in this run, and no page of its site refused since
// that was not seen to go. The clear comes once such a refused page is gone (a page's pagehide or unload
// can still write): the blank page that takes its place has loaded. It covers the cookies that reach the
// origin, and comes before a page of the origin gets window.__GV or the bridge. The page-trust unit
// (page_trust.h) asks and tells; nothing here decides a context's standing. UI thread.

// True when `host` (as a URL names it) leads to this machine: "localhost" and the names below it, an
// address of this machine, a name the system's resolver leads here (an /etc/hosts line, the machine's
// own name), or one whose page the browser fetched from here in this run. A lookup is made once a run and
// bounded; a name the resolver gives no answer for leads here only once a page of it came from here.
bool IsLocalHostName(const QString &host);

// The site whose cookies the page of `context` shares, when that page is on this machine (without a
// lookup of its name: see NoteRefusedPage): its host's last two labels (an address stands alone), or
// "file://" for a local file; empty when it is not on this machine.
QString LocalSiteOf(const ExecutionContextInfo &context);

// The gate refused the page of execution context `contextId`. When that page is on this machine and not
// served by this account's listener, every origin of its site (for a local file: "file://") is no longer
// clean until the blank page that takes its place has loaded and the storage is cleared after it, and the
// page counts as open until its context is destroyed. The site, when one was marked; empty otherwise.
QString NoteRefusedPage(int contextId, const ExecutionContextInfo &context);

// For a page the gate would trust, of origin `origin` (as AllowedOrigins writes it): false when the page
// is on this machine and that origin is not clean (it may have read what a refused page left).
bool IsStorageOfPageClean(const ExecutionContextInfo &context, const QString &origin);

// Before a URL step navigates: a refused page of this machine that was not yet seen to go is left first
// (the main frame goes to about:blank, and the wait is for that page to have loaded and the refused
// page's contexts to be gone), so that nothing it does after the clear stays; then every origin of
// AllowedOrigins on this machine, and "file://", that is not clean has its storage cleared (cookies that
// reach it with it, those of the site above its host too), each awaited. Every wait ends by `deadline`
// (the step's own limit) or sooner by [Browser] ReplyTimeout. An origin whose site still has a refused
// page not seen to go (its wait ran out), or whose clear failed or was not reached in time, stays not
// clean (logged). Its pages are then refused.
void ClearStorageOfLocalOrigins(std::chrono::steady_clock::time_point deadline);

// A load event of the page came (before its hook, which may wait for the wait it ends): when it is the
// blank page's that took a refused page's place, the wait for that page to be left is over.
void NoteLoadEvent();

// True once for the load of the blank page that took a refused page's place: no step asked for it, and
// nothing of it is captured.
bool TakeLoadOfBlankAfterRefusedPage();
