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

    std::atomic<int> CmdId{kCDPCmdIdStart};
    std::atomic<int> EvalId{kCDPEvalIdStart};
    std::atomic<int> AsyncId{kCDPAsyncIdStart};
    std::atomic<int> CloseTargetId{kCloseTargetIdStart};
    std::mutex Mutex;
    std::unordered_map<int, Reservation> Reserved; // under Mutex
    std::unordered_set<int> Late;                  // under Mutex: replies nobody reads any more

    // The counters' first values and no reservations, as in a fresh process.
    void Reset();
};

// The counters, each incremented before use. Only the session's Reset sets them back.
extern std::atomic<int> &g_CDPCmdId;      // 1000: start-up, target and page-session commands, captures
extern std::atomic<int> &g_CDPEvalId;     // 3000: evaluations that wait for their own reply, Input commands
extern std::atomic<int> &g_CDPAsyncId;    // 100: CDP_SendAndWait and the commands that are not waited for
extern std::atomic<int> &g_CloseTargetId; // 2000: Target.closeTarget when the browser session is closed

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

// Every message with a top-level id passes here once (reader thread, or the UI thread before the reader
// runs): the reply's reservation ends.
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
