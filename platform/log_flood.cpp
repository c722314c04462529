#include "platform/log_flood.h"

#include "platform/program_log.h"
#include "platform/ui_thread.h"

#include <QCoreApplication>
#include <QTimer>

#include <iterator>
#include <map>
#include <utility>

LogFloodCounter::LogFloodCounter(int firstLines, std::chrono::milliseconds interval)
    : firstLines_(firstLines), interval_(interval)
{}

LogFloodCounter::Verdict LogFloodCounter::Count(Clock::time_point now)
{
    Verdict verdict;
    if (now >= start_ + interval_) {
        // A flood goes on while every interval, back to back, brings more than the first lines.
        flooding_ = lines_ > firstLines_ && now < start_ + 2 * interval_;
        verdict.leftOut = std::exchange(leftOut_, 0);
        start_ = now;
        lines_ = 0;
    }
    ++lines_;
    verdict.write = !flooding_ && lines_ <= firstLines_;
    if (!verdict.write)
        ++leftOut_;
    return verdict;
}

unsigned long long LogFloodCounter::TakeLeftOut(Clock::time_point now)
{
    if (now < start_ + interval_)
        return 0;
    return std::exchange(leftOut_, 0);
}

unsigned long long LogFloodCounter::TakeLeftOut() { return std::exchange(leftOut_, 0); }

TraceLogLine::TraceLogLine(const char *what, void (*say)(const QString &))
    : what_(what), say_(say), counter_(kTraceLinesPerInterval, kTraceInterval)
{}

void TraceLogLine::Say(unsigned long long leftOut)
{
    if (leftOut > 0)
        say_(QStringLiteral("(log) %1 more lines \"%2\" left out in a flood")
                 .arg(leftOut)
                 .arg(QString::fromUtf8(what_)));
}

bool TraceLogLine::Admit()
{
    LogFloodCounter::Verdict verdict;
    {
        std::lock_guard lock(mutex_);
        verdict = counter_.Count(LogFloodCounter::Clock::now());
    }
    Say(verdict.leftOut);
    return verdict.write;
}

void TraceLogLine::SayLeftOut()
{
    unsigned long long leftOut = 0;
    {
        std::lock_guard lock(mutex_);
        leftOut = counter_.TakeLeftOut();
    }
    Say(leftOut);
}

namespace {

constexpr size_t kOriginsKept = 256;

// The origins that called lately, each with its counter, and the budget all of them share. UI thread.
struct RefusedOrigins {
    std::map<QString, LogFloodCounter> counters;
    LogFloodCounter all{kRefusedLinesAllOrigins, kRefusedCallsInterval};
    unsigned long long allLeftOut = 0; // calls whose line the shared budget left out, not counted yet
    bool countDue = false;             // a timer will say what was left out
};

RefusedOrigins &Refused()
{
    static RefusedOrigins refused;
    return refused;
}

void LogRefusedCount(const QString &origin, unsigned long long calls)
{
    AppendLog(QStringLiteral("origin not allowed: [") + origin + QStringLiteral("] ") + QString::number(calls) +
              QStringLiteral(" more calls refused"));
}

void SayAllLeftOut(RefusedOrigins &refused)
{
    if (const unsigned long long calls = std::exchange(refused.allLeftOut, 0))
        LogRefusedCount(QStringLiteral("other origins"), calls);
}

// Whether a line that stands for `calls` refused calls fits the budget all origins share; the calls of a
// line that does not are counted in the shared count.
bool WithinAllOrigins(RefusedOrigins &refused, LogFloodCounter::Clock::time_point now, unsigned long long calls)
{
    const LogFloodCounter::Verdict verdict = refused.all.Count(now);
    if (verdict.leftOut > 0)
        SayAllLeftOut(refused);
    if (!verdict.write)
        refused.allLeftOut += calls;
    return verdict.write;
}

void SayRefusedCounts();

// What was left out is said an interval later, by one timer at a time.
void CountLater(RefusedOrigins &refused)
{
    if (refused.countDue || !QCoreApplication::instance())
        return;
    refused.countDue = true;
    // Precise: a coarse timer may come before the interval it is to count has ended.
    QTimer::singleShot(kRefusedCallsInterval, Qt::PreciseTimer, QCoreApplication::instance(), SayRefusedCounts);
}

// Says the counts of intervals that have ended; comes again while calls are left out uncounted.
void SayRefusedCounts()
{
    RefusedOrigins &refused = Refused();
    refused.countDue = false;
    const auto now = LogFloodCounter::Clock::now();
    bool more = false;
    for (auto it = refused.counters.begin(); it != refused.counters.end();) {
        if (const unsigned long long calls = it->second.TakeLeftOut(now)) {
            if (WithinAllOrigins(refused, now, calls))
                LogRefusedCount(it->first, calls);
        }
        more = more || it->second.HasLeftOut();
        it = it->second.Idle(now) ? refused.counters.erase(it) : std::next(it);
    }
    if (refused.all.TakeLeftOut(now) > 0 || (refused.allLeftOut > 0 && !refused.all.HasLeftOut()))
        SayAllLeftOut(refused);
    if (more || refused.allLeftOut > 0)
        CountLater(refused);
}

} // namespace

void AppendRefusedCallLog(const QString &origin, const QString &line)
{
    AssertUiThread("AppendRefusedCallLog");
    RefusedOrigins &refused = Refused();
    const auto now = LogFloodCounter::Clock::now();
    if (refused.counters.size() >= kOriginsKept) {
        // Many origins, each calling a little: those quiet for a while are forgotten.
        for (auto old = refused.counters.begin(); old != refused.counters.end();)
            old = old->second.Idle(now) ? refused.counters.erase(old) : std::next(old);
    }
    auto it = refused.counters.find(origin);
    if (it == refused.counters.end() && refused.counters.size() >= kOriginsKept) {
        // More origins calling at once than are kept: the new one has only the shared budget.
        if (WithinAllOrigins(refused, now, 1))
            AppendLog(line);
        else
            CountLater(refused);
        return;
    }
    if (it == refused.counters.end())
        it = refused.counters.try_emplace(origin, kRefusedCallsLogged, kRefusedCallsInterval).first;
    const LogFloodCounter::Verdict verdict = it->second.Count(now);
    if (verdict.leftOut > 0 && WithinAllOrigins(refused, now, verdict.leftOut))
        LogRefusedCount(origin, verdict.leftOut);
    if (verdict.write && WithinAllOrigins(refused, now, 1))
        AppendLog(line);
    if (!verdict.write || refused.allLeftOut > 0)
        CountLater(refused);
}
