#pragma once

#include <QString>

struct ExecutionContextInfo;

// What a page the bridge's gate refused on this machine leaves in the external browser's profile, and
// what another account's page left there in an earlier run, must not reach a page the gate trusts: a
// page of another account's server (or of a service worker, a cache) at a port of this machine can store
// under its origin (localStorage, IndexedDB, Cache Storage) and set cookies of its host, which every
// port of that host shares; a local file another account wrote can store under "file://", which every
// local file shares. So an origin of this machine (local files among them) is trusted only while its
// storage is clean: cleared in this run, and no page of its host refused since. The clear comes once
// such a refused page is gone (a page's pagehide or unload can still write), covers the host's cookies,
// and comes before a page of the origin gets window.__GV or the bridge. UI thread.

// True when `host` (as a URL names it) leads to this machine: "localhost" and the names below it, an
// address of this machine, a name the system's resolver leads here (an /etc/hosts line, the machine's
// own name), or one whose page the browser fetched from here in this run. A lookup is made once a run and
// bounded; a name the resolver gives no answer for leads here only once a page of it came from here.
bool IsLocalHostName(const QString &host);

// The gate refused the page of execution context `contextId`. When that page is on this machine and not
// served by this account's listener, every origin of its host (for a local file: "file://") is no longer
// clean, and the page counts as open until its context is destroyed.
void NoteRefusedPage(int contextId, const ExecutionContextInfo &context);

// For a page the gate would trust: false, with the context refused for its life and a log line, when the
// page is on this machine and its origin (`origin`, as AllowedOrigins writes it) is not clean: it may have
// read what a refused page left.
bool IsStorageOfPageClean(int contextId, const ExecutionContextInfo &context, const QString &origin);

// Before a URL step navigates: a refused page of this machine that is still open is left first (the main
// frame goes to about:blank, and the wait is for its contexts to be gone), so that nothing it does after
// the clear stays; then every origin of AllowedOrigins on this machine, and "file://", that is not clean
// has its storage (cookies of its host with it) cleared, each awaited. An origin whose host still has a refused page
// open, or whose clear failed, stays not clean (logged). Its pages are then refused.
void ClearStorageOfLocalOrigins();

// A load event of the page came (before its hook, which may wait for the wait it ends): when it is the
// blank page's that took a refused page's place, the wait for that page to be left is over.
void NoteLoadEvent();

// True once for the load of the blank page that took a refused page's place: no step asked for it, and
// nothing of it is captured.
bool TakeLoadOfBlankAfterRefusedPage();
