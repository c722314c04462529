#pragma once

#include "cdp/page_target.h"

#include <QString>

#include <string_view>

// The page-trust unit: the one place that decides whether the page of an execution context of the
// external browser may call the bridge and have the tokens, the one writer of that standing (kept with
// the context, PageTarget::Contexts) and of a refusal, the gate of every bridge call, flat or nested,
// and the one writer of where a call's answer goes. The bridge, window.__GV and LoadEndJS's tokens all
// read its one answer. UI thread only.
//
// A context is judged once, when the browser reports it, while what served its page is still what its
// address names: a page refused then stays refused, whoever serves that address later. It may use the
// bridge when its origin is listed (AllowedOrigins: the command list's URL steps, [Bridge]
// AllowedOrigins), and, where its server is on this machine (a loopback name, or an address the browser
// reached here), only when it came from a server and the listener there is this account's (the
// program's own server, the user's own site): an address alone proves nothing, as any local account may
// listen on a port nobody holds, and a page a service worker or a cache made counts there never. A page
// the browser took from what it fetched ahead for a speculation rule counts only where the document that
// asked for it counts too. A frame whose document came from no server (its first empty document,
// about:blank, about:srcdoc, a javascript: address, a blob: URL, which only a document of its own origin
// makes) has the standing of the document of the page that made it, and its refusal never marks that
// page's host; a page the back-forward cache gives back is judged by what it was when shown. A page of
// "file://" (any local file: another account can write one and a page can lead to it) counts only when
// AllowedOrigins lists "file://", or when it is the main frame's page and nobody but this account can
// have changed its file, or what its path names, since it was loaded. A page of this machine counts only
// while its origin's storage is clean (planted_storage.h). A refused page of this machine is noted there,
// and then every page of its site that counted stops counting, for its life: that is the only second
// judgement a context gets. A storage clear lets the pages that come after it count; none refused before
// it counts again.

// Judges execution context `contextId` as the browser reports it, unless it was judged before.
void JudgeExecutionContext(int contextId);

// True when the page of execution context `contextId` may call the bridge and have the tokens: the
// standing kept with the context (judged now when it was reported before anyone could judge it). Its
// origin, as the browser reported it, in `origin` (empty for an unknown context).
bool IsBridgeContextAllowed(int contextId, QString *origin);

// What a call asks for: a bridge method, whose refusal is answered; or a step payload, which the page
// the runner navigated may send whatever its standing.
enum class BridgeCallKind { Method, StepPayload };

// The gate of every bridge call: only a context of the page the runner drives (its session, or its
// target for a message nested in another) can be allowed; any other session's context numbers name no
// context known here. A call of an allowed context makes that context the bridge's caller
// (g_ExecContextId), and `caller` learns the context's unique id, where its answer goes. Any other call
// is refused and logged by its start (a page that keeps calling is counted, not logged call by call),
// nothing of its text read but, for a method, its id: it is answered false, "not allowed", in the
// context that made it. A step payload of the main frame of the runner's page is let through on its
// own: it only ends the step.
BridgeAdmission AdmitBridgeCall(BridgeCaller &caller, BridgeCallKind kind, std::string_view payloadUtf8 = {});

// Evaluates the answer `expression` in the execution context that made the call (by its unique id when
// the session knew one, else by its number in the caller's session), never in a frame by default. A
// caller without a session or a context is answered nowhere (logged).
void SendBridgeAnswer(const BridgeCaller &caller, const QString &expression);

// The answer expression for a call: window.__external_resolve(id, ok, result).
QString BuildResolveExpression(const QString &id, bool ok, const QString &result);
