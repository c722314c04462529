#pragma once

#include "platform/program_log.h"

#include <QString>

#include <chrono>
#include <mutex>

// Keeps a kind of log line that comes once per message from outside (a page's call, a browser's event)
// from filling the disk when the messages come in a flood. Within each interval the first lines of the
// kind are written; once more than those come in one interval the kind floods, and none is written until
// an interval passes with no more than the first lines again; the lines left out are counted, and the
// count is said once per interval. Not thread-safe: the owner serialises.
class LogFloodCounter
{
public:
    using Clock = std::chrono::steady_clock;

    LogFloodCounter(int firstLines, std::chrono::milliseconds interval);

    struct Verdict {
        bool write = true;              // the line goes to the log
        unsigned long long leftOut = 0; // lines left out before this one, to be counted now
    };
    Verdict Count(Clock::time_point now);
    // The lines left out in an interval that has ended by `now`, not counted yet (then counted): 0 when none.
    unsigned long long TakeLeftOut(Clock::time_point now);
    // The lines left out and not counted yet, whether their interval has ended or not (then counted).
    unsigned long long TakeLeftOut();
    bool HasLeftOut() const { return leftOut_ > 0; }
    // No line came for a whole interval: the counter is as new.
    bool Idle(Clock::time_point now) const { return now >= start_ + 2 * interval_ && leftOut_ == 0; }

private:
    int firstLines_;
    std::chrono::milliseconds interval_;
    Clock::time_point start_{};
    int lines_ = 0; // in the interval that began at start_
    bool flooding_ = false;
    unsigned long long leftOut_ = 0;
};

// A trace line the program writes for each message of the browser ("WS_Recv returned, len=", the post,
// the window procedure's line), or for each line a library prints: written as the log always wrote it,
// except in a flood, where one line per interval counts those left out. `what` is the line's fixed
// beginning, named in the count; `say` writes the count (where the lines go). Any thread.
class TraceLogLine
{
public:
    explicit TraceLogLine(const char *what, void (*say)(const QString &) = AppendLog);

    // True when this line is to be written; says first how many were left out, when that is due.
    bool Admit();
    // Says how many were left out and not counted yet, now (when no more lines of the kind will come).
    void SayLeftOut();

private:
    void Say(unsigned long long leftOut);

    const char *what_;
    void (*say_)(const QString &);
    std::mutex mutex_;
    LogFloodCounter counter_;
};

// How many trace lines of one kind an interval takes before the kind counts as flooding. A page's load
// brings a few hundred messages; a page that calls or writes to its console in a loop, thousands a
// second. In a flood each kind costs the log at most this many lines, then one line per interval.
inline constexpr int kTraceLinesPerInterval = 200;
inline constexpr std::chrono::seconds kTraceInterval{10};

// The log line of a call refused for its origin ("... origin not allowed: [origin] ..."): the first calls
// of an origin are logged whole; an origin that keeps calling is logged as one line per interval counting
// its calls ("origin not allowed: [origin] N more calls refused"), the last count said when the interval
// after the last call ends. All origins together share one budget of kRefusedLinesAllOrigins lines an
// interval, for a page that calls from many origins (the ports of one host) at once; what is left out
// beyond it is counted in one line per interval ("origin not allowed: [other origins] N more calls
// refused"). UI thread.
inline constexpr int kRefusedCallsLogged = 10;
inline constexpr int kRefusedLinesAllOrigins = 30;
inline constexpr std::chrono::seconds kRefusedCallsInterval{10};
void AppendRefusedCallLog(const QString &origin, const QString &line);
