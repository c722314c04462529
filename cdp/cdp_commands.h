#pragma once

#include "cdp/cdp_ids.h"
#include "cdp/cdp_reply_router.h"
#include "cdp/devtools_connection.h"
#include "cdp/devtools_session.h"

#include <QString>

#include <chrono>
#include <functional>

// DevTools commands on the UI thread: sending, the replies that the start-up reads itself, and the one
// way a caller waits for its own reply (registered with g_PendingCDP, handed over by the reader, waited
// for in WaitHandlingEvents). Message texts are built by the senders, their params by CDPParams.

// The reply that a waiter gets when no reply came in time, and when the connection ended first.
inline constexpr const char *kCDPTimeoutReply = R"({"error":"timeout"})";
inline constexpr const char *kCDPDisconnectedReply = R"({"error":"disconnected"})";

// How long a command waits for its reply where nothing else sets a limit: [Browser] ReplyTimeout of
// config.ini. Every wait for a reply also looks at the browser this run launched, at least every
// kCDPLivenessInterval, and ends as soon as it is stopped or gone (or a stop request came): the limit is
// for a browser that runs and does not answer. UI thread.
inline constexpr std::chrono::milliseconds kDefaultCDPReplyLimit{30000};
inline constexpr std::chrono::milliseconds kCDPLivenessInterval{200};
std::chrono::milliseconds CDPReplyLimit();
// A limit of 0 or less gives the default.
void SetCDPReplyLimit(std::chrono::milliseconds limit);

// Observes every text the DevTools client sends, before it goes out (empty: none). UI thread.
using CDPSendTap = std::function<void(const QString &)>;
void SetCDPSendTap(CDPSendTap tap);

// The text of a DevTools command, compact, its members in the order id, sessionId, method, params. A
// command to the browser or one of its targets has no session member; one to a page's session carries
// `sessionId` (sent as it is given, an empty one too). Session id and method go in as JSON strings, so
// that one a script names cannot break out of its member; `params` is a JSON object's text
// (CDPParams::Text, or what a script forwards), and no params member is sent when it is empty. Any thread.
QString BrowserCommandText(int id, const QString &method, const QString &params = QString());
QString SessionCommandText(int id, const QString &sessionId, const QString &method, const QString &params = QString());

// Sends one message as it is (through the tap). Throws WsError(kWsSendFailed).
void CDP_Send(TDevToolsConnection &conn, const QString &message);

// {"id":N,"sessionId":"<StrGSession1>","method":"<method>","params":<params>} with the next
// NextCDPCmdId(), on g_CDPConn, not waited for.
void CDP_SendCommand(const QString &method, const QString &params);

// Sends the command that carries `id` and returns its reply (see CDP_ReadReply), waiting at most
// `timeout` (CDPReplyLimit() when not given). Only while no reader thread runs on `conn`.
QString CDP_SendAndReadReply(TDevToolsConnection &conn, const QString &message, int id, bool *closed = nullptr);
QString CDP_SendAndReadReply(TDevToolsConnection &conn, const QString &message, int id,
                             std::chrono::milliseconds timeout, bool *closed = nullptr);

// Reads on `conn` until the reply with `id` (or an error answer without any id, the browser's answer to
// a command it could not read). Every other message is dispatched as the reader would dispatch it. Empty
// when the connection closed (*closed set) or nothing came within `timeout` or before the browser stopped
// or went; the reply is then late and is dropped with a log line should it still come. Only while no
// reader thread runs on `conn`.
QString CDP_ReadReply(TDevToolsConnection &conn, int id, std::chrono::milliseconds timeout, bool *closed = nullptr);

// The one way the UI thread waits for the browser once the reader runs: it handles the main window's
// events meanwhile, so that nothing the answer depends on (a bridge call that a step's promise awaits, the
// page crashing, a stop request) waits behind it, and looks at the browser at least every
// kCDPLivenessInterval (one that stopped or went is given up, and the reader's end then settles the wait).
// `settled` is asked before each round of events; true when it said so, false once `timeout` has passed.
// An advance of the command runner, a page-load hook or a window close that comes meanwhile runs once
// the outermost such wait is over (RunWhenNoPumpedWait).
bool WaitHandlingEvents(const std::function<bool()> &settled, std::chrono::milliseconds timeout);

// Asked inside a WaitHandlingEvents (its `settled`): true when a wait that this one runs inside has passed
// its time. Work that the inner wait stands for (a bridge call inside a step's wait for its reply) then ends
// at once instead of holding the step past its limit. UI thread.
bool EnclosingWaitOverdue();

// Sends a command whose text carries `id` and returns its reply, as AwaitOwnReply waits for it (the
// window's events handled meanwhile), but with texts for what else came: {"error":"timeout"} once the
// time-out passed (the reply is late from then on), {"error":"disconnected"} when the connection ended
// first (also once the browser this run launched is stopped or gone: the connection is then given up).
// Send failures are thrown.
QString CDP_SendAndWait(TDevToolsConnection &conn, const QString &message, int id, int timeoutMs);

// Hands a reply that reached the window (nested in another message) to the command waiting for its
// top-level id, if one waits; logs "HandleCDPResponse matched id=N" then.
void HandleCDPResponse(const QString &message);
// The same for a message whose top-level id the caller has already read (-1: none).
void HandleCDPResponse(int id, const QString &message);

// Receives one message on `conn` within `timeout`, noting the reply ids that pass (for the reads that
// the UI thread makes before the reader runs). Empty on time-out or a closed connection; `closed`
// tells which.
QString CDP_ReceiveWithin(TDevToolsConnection &conn, std::chrono::milliseconds timeout, bool *closed = nullptr);

// The reply for `waiter`'s id, which the caller registered before sending. While a reader exists it
// hands the reply over, and the wait handles the main window's events meanwhile: a bridge call that the
// awaited script depends on is answered inside it (an advance of the command runner or a page-load hook
// that comes meanwhile runs once the wait is over). Before the reader
// runs the reply is read from `conn` directly (CDP_ReadReply). Empty when the connection ended first
// (also when the browser this run launched stopped or went meanwhile: the connection is then given up).
// Throws std::runtime_error(what + ": the page has crashed ...") as soon as the page the session drives
// has crashed (Inspector.targetCrashed), std::runtime_error(what + ": " + why + " before the reply to
// id=N") as soon as CutPageWaits cuts it, and after `timeout` logs and throws
// std::runtime_error(what + " timeout: no reply to id=N within T ms"); the reply is late from then on.
// Ends every AwaitOwnReply under way at once, for `why` (the step they belong to ran out of time); a wait
// that begins later is not touched. UI thread.
void CutPageWaits(const QString &why);

QString AwaitOwnReply(TDevToolsConnection &conn, CDPReplyRouter::Waiter &waiter, std::chrono::milliseconds timeout,
                      const char *what);

// The Page.navigate text that sends the page of session `sessionId` to `url`.
QString BuildNavigateMessage(int id, const QString &sessionId, const QString &url);
