#pragma once

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

// DevTools message ids. Several counters hand out ids on one connection and their ranges meet, so every
// id stays reserved from the moment it is taken until its reply has been seen and nobody waits for it
// any more; a counter that reaches a reserved id skips it. A waiter can then never receive the reply of
// another command that happens to carry the same number. Any thread.

// Where each counter starts.
inline constexpr int kCDPCmdIdStart = 1000;
inline constexpr int kCDPEvalIdStart = 3000;
inline constexpr int kCDPAsyncIdStart = 100;
inline constexpr int kCloseTargetIdStart = 2000;

// The counters and reservations of the session's connection; the one instance lives in DevToolsSession.
struct CdpIdRegistry {
    struct Reservation {
        int outstanding = 0; // replies not yet seen
        int holds = 0;       // waiters registered on the id
    };

    // The counters (g_CDPCmdId, g_CDPEvalId, g_CDPAsyncId, g_CloseTargetId of the design), each
    // incremented before use and reached only through the Next...Id functions below; only Reset sets
    // them back.
    std::atomic<int> CmdId{kCDPCmdIdStart};              // start-up, target and page-session commands, captures
    std::atomic<int> EvalId{kCDPEvalIdStart};            // evaluations that wait for their own reply, Input commands
    std::atomic<int> AsyncId{kCDPAsyncIdStart};          // CDP_SendAndWait and the commands that are not waited for
    std::atomic<int> CloseTargetId{kCloseTargetIdStart}; // Target.closeTarget when the browser session is closed
    std::mutex Mutex;
    std::unordered_map<int, Reservation> Reserved; // under Mutex
    std::unordered_set<int> Late;                  // under Mutex: replies nobody reads any more

    // The counters' first values and no reservations, as in a fresh process.
    void Reset();
};

// The fixed ids.
inline constexpr int kCDPGetVersionId = 1;
inline constexpr int kCDPAddBindingId = 202;

// The next free id of each counter.
int NextCDPId();
int NextCDPCmdId();
int NextCDPEvalId();
int NextCloseTargetId();

// Reserves a fixed id for one command (its reply releases it again).
void ReserveCDPId(int id);

// A waiter holds its id until it gives up or has taken the reply, so the number is not handed out again
// while a reply could still be routed to it.
void HoldCDPId(int id);
void UnholdCDPId(int id);

// Every message with a top-level id passes here once (whoever received it: the reader, a caller on the
// UI thread that receives in its place, or the UI thread before the reader runs): the reply's
// reservation ends.
void NoteCDPReplyId(int id);

// A read gave up on the reply to `id` while it was still outstanding: when it comes after all, it belongs
// to nobody and must not be taken for another command's. Nothing when the reply was already seen.
void MarkCDPReplyLate(int id);
// True (once) when `id` was marked late; the caller drops the reply.
bool TakeLateCDPReply(int id);

// The connection ended: no outstanding reply will come any more. Waiters' holds stay.
void ForgetOutstandingCDPReplies();

// True while the id is reserved (for tests and diagnostics).
bool IsCDPIdReserved(int id);

// The top-level "id" of a DevTools message, -1 when it has none (events) or it is not a non-negative
// integer. Replies start with their id, so most messages are decided without parsing.
int TopLevelCDPMessageId(const class QString &message);
