#pragma once

#include "scripting/bridge_host_links.h"

#include <QString>
#include <QStringList>

#include <vector>

struct TCommandItem;

// Adds the origin of `url` (scheme://host[:port], default ports left out) to AllowedOrigins; URLs
// without a host, and file URLs, add nothing.
void AddBridgeOriginOfUrl(const QString &url);

// The origin list of an [Bridge] AllowedOrigins value: entries separated by blanks, commas or
// semicolons, each reduced to its origin.
QStringList ParseAllowedOrigins(const QString &setting);

// Replaces AllowedOrigins with the origins of the setting and of every URL step of `commands`, each step
// with its tags expanded from `tokens` first, as the runner will navigate to it.
void SetBridgeOrigins(const QString &setting, const std::vector<TCommandItem> &commands, const QStringList &tokens);

// True when `origin` (as the browser reports it for an execution context) is listed in AllowedOrigins.
// For a page of a listed origin that alone is not enough where its server is on this machine (see
// IsBridgeContextAllowed).
bool IsBridgeOriginAllowed(const QString &origin);

// True when the page of execution context `contextId` may call the bridge and have the tokens; its
// origin, as the browser reported it, in `origin` (empty for an unknown context). Asked when the context
// is made (a context refused then stays refused), when its page has loaded and at each call. An address
// alone proves nothing, as any local account may listen on a port nobody holds: a page of a listed
// origin whose server is on this machine (a loopback name, or an address the browser reached here)
// counts only when it came from a server, and the listener there is this account's (the program's own
// server, the user's own site); a page a service worker or a cache made counts there never. A frame whose
// document came from no server (its first empty document, about:blank, about:srcdoc, a javascript:
// address) is judged by the document that made it, and a page the back-forward cache gives back by what
// it was when shown (the session records both as the context's source). A page of
// "file://" (any local file: another account can write one and a page can lead to it) is allowed only
// when AllowedOrigins lists "file://", or when it is the main frame's page and nobody but this account
// can have changed its file, or what its path names, since it was loaded. A page of this machine counts
// only while its origin's storage is clean (IsStorageOfPageClean), and a refused one is noted
// (NoteRefusedPage).
bool IsBridgeContextAllowed(int contextId, QString *origin);

// A file name below `folder` (trailing "/"): "\" taken as "/", relative, no "." or ".." parts, no empty
// name. Empty when the name would leave the folder.
QString FileInFolder(const QString &folder, const QString &name);

// The token store of the host's script host (see Script above).
QString HostExpandTokenTags(const QString &text);
QString HostGetToken(const QString &name);
void HostSetToken(const QString &name, const QString &value);
void HostIncludeJS(const QString &name);
// Memo1's text, when the host has a Memo1.
void HostSetMemo1Text(const QString &text);
