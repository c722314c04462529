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

TraceLogLine::TraceLogLine(const char *what) : what_(what), counter_(kTraceLinesPerInterval, kTraceInterval) {}

bool TraceLogLine::Admit()
{
    LogFloodCounter::Verdict verdict;
    {
        std::lock_guard lock(mutex_);
        verdict = counter_.Count(LogFloodCounter::Clock::now());
    }
    if (verdict.leftOut > 0)
        AppendLog(QStringLiteral("(log) %1 more lines \"%2\" left out in a flood")
                      .arg(verdict.leftOut)
                      .arg(QString::fromUtf8(what_)));
    return verdict.write;
}

namespace {

constexpr size_t kOriginsKept = 256;

// The origins that called lately, each with its counter. UI thread.
struct RefusedOrigins {
    std::map<QString, LogFloodCounter> counters;
    bool countDue = false; // a timer will say what was left out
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

// Says the counts of intervals that have ended; comes again while calls are left out uncounted.
void SayRefusedCounts()
{
    RefusedOrigins &refused = Refused();
    refused.countDue = false;
    const auto now = LogFloodCounter::Clock::now();
    bool more = false;
    for (auto it = refused.counters.begin(); it != refused.counters.end();) {
        if (const unsigned long long calls = it->second.TakeLeftOut(now))
            LogRefusedCount(it->first, calls);
        more = more || it->second.HasLeftOut();
        it = it->second.Idle(now) ? refused.counters.erase(it) : std::next(it);
    }
    if (more && QCoreApplication::instance()) {
        refused.countDue = true;
        QTimer::singleShot(kRefusedCallsInterval, QCoreApplication::instance(), SayRefusedCounts);
    }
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
    auto it = refused.counters.try_emplace(origin, kRefusedCallsLogged, kRefusedCallsInterval).first;
    const LogFloodCounter::Verdict verdict = it->second.Count(now);
    if (verdict.leftOut > 0)
        LogRefusedCount(origin, verdict.leftOut);
    if (verdict.write)
        AppendLog(line);
    else if (!refused.countDue && QCoreApplication::instance()) {
        refused.countDue = true;
        QTimer::singleShot(kRefusedCallsInterval, QCoreApplication::instance(), SayRefusedCounts);
    }
}
