#pragma once

#include "scripting/bridge_host_links.h"

#include <QString>
#include <QStringList>

#include <vector>

struct TCommandItem;

// The one origin of every local file, as the browser reports it and AllowedOrigins writes it.
inline constexpr const char *kFileOrigin = "file://";

// The origin of `url` as AllowedOrigins writes it: scheme://host[:port] in lower case, default ports left
// out, an IPv6 address in brackets (as the browser writes an origin, and names its storage); "file://"
// for a local file; empty for a URL without a scheme or host.
QString BridgeOriginOf(const QString &url);

// Adds the origin of `url` (BridgeOriginOf) to AllowedOrigins; URLs without a host, and file URLs, add
// nothing.
void AddBridgeOriginOfUrl(const QString &url);

// The origin list of an [Bridge] AllowedOrigins value: entries separated by blanks, commas or
// semicolons, each reduced to its origin.
QStringList ParseAllowedOrigins(const QString &setting);

// Replaces AllowedOrigins with the origins of the setting and of every URL step of `commands`, each step
// with its tags expanded from `tokens` first, as the runner will navigate to it.
void SetBridgeOrigins(const QString &setting, const std::vector<TCommandItem> &commands, const QStringList &tokens);

// True when `origin` (as the browser reports it for an execution context) is listed in AllowedOrigins.
// For a page of a listed origin that alone is not enough where its server is on this machine (see
// scripting/page_trust.h).
bool IsBridgeOriginAllowed(const QString &origin);

// A file name below `folder` (trailing "/"): "\" taken as "/", relative, no "." or ".." parts, no empty
// name. Empty when the name would leave the folder.
QString FileInFolder(const QString &folder, const QString &name);

// The token store of the host's script host (see Script above).
QString HostExpandTokenTags(const QString &text);
QString HostGetToken(const QString &name);
void HostSetToken(const QString &name, const QString &value);
// Runs include script `name` in the context of the bridge's last caller (g_ExecContextId).
void HostIncludeJS(const QString &name);
// Memo1's text, when the host has a Memo1.
void HostSetMemo1Text(const QString &text);
