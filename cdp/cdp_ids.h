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

// The counters and reservations of one connection; the session's instance lives in DevToolsSession, whose
// free functions (NextCDPId, HoldCDPId, ...) reach it.
struct CDPIdRegistry {
    struct Reservation {
        int outstanding = 0; // replies not yet seen
        int holds = 0;       // waiters registered on the id
    };

    // The counters (g_CDPCmdId, g_CDPEvalId, g_CDPAsyncId, g_CloseTargetId of the design), each
    // incremented before use and reached only through the Next...Id members below; only Reset sets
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

    // The next free id of each counter, reserved until its reply is seen.
    int NextAsyncId() { return TakeFrom(&CDPIdRegistry::AsyncId); }
    int NextCmdId() { return TakeFrom(&CDPIdRegistry::CmdId); }
    int NextEvalId() { return TakeFrom(&CDPIdRegistry::EvalId); }
    int NextCloseTargetId() { return TakeFrom(&CDPIdRegistry::CloseTargetId); }

    // Reserves a fixed id for one command (its reply releases it again).
    void Reserve(int id);
    // A waiter holds its id until it gives up or has taken the reply.
    void Hold(int id);
    void Unhold(int id);
    // A message with this top-level id was received (-1: none): the reply's reservation ends.
    void NoteReply(int id);
    // A read gave up on the reply to `id` while it was still outstanding (see MarkCDPReplyLate).
    void MarkLate(int id);
    // True (once) when `id` was marked late.
    bool TakeLate(int id);
    // The connection ended: no outstanding reply will come any more. Waiters' holds stay.
    void ForgetOutstanding();
    bool IsReserved(int id);

private:
    int TakeFrom(std::atomic<int> CDPIdRegistry::*counter);
};

// The fixed ids.
inline constexpr int kCDPGetVersionId = 1;
inline constexpr int kCDPAddBindingId = 202;

// The top-level "id" of a DevTools message, -1 when it has none (events) or it is not a non-negative
// integer. Replies start with their id, so most messages are decided without parsing.
int TopLevelCDPMessageId(const class QString &message);
