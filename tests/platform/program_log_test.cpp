#include "platform/program_log.h"

#include "platform/log_flood.h"

#include "tests/support/subprocess.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QThread>
#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <thread>
#include <vector>

namespace {

// Each test gets its own log file and leaves the log closed, with saving off and no sink.
class ProgramLogTest : public testing::Test
{
protected:
    void SetUp() override
    {
        path_ = QString::fromStdString(dir_ / "20260101.txt");
        g_SaveLog = 1;
        ASSERT_TRUE(OpenLogFile(path_));
    }
    void TearDown() override
    {
        CloseLogFile();
        g_SaveLog = 0;
        SetLogStatusSink(nullptr, {});
    }
    QByteArray FileBytes() const
    {
        QFile f(path_);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    testsupport::TempDir dir_;
    QString path_;
};

const QRegularExpression kStamp(QStringLiteral(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}:\d{3} $)"));

TEST_F(ProgramLogTest, WritesTimeStampBlankTextCrLfAsUtf8WithoutBom)
{
    struct Case {
        const char *name;
        QString text;
    };
    const Case kCases[] = {
        {"empty", u""_qs},
        {"japanese", u"起動完了"_qs},
        {"multi_line", u"one\r\ntwo\nthree"_qs},
    };
    QByteArray want;
    for (const auto &c : kCases) {
        AppendLog(c.text);
        want += c.text.toUtf8() + "\r\n";
    }
    const QByteArray bytes = FileBytes();
    ASSERT_FALSE(bytes.startsWith("\xEF\xBB\xBF"));
    // Strip the stamps: what is left is each text and CR LF, in order.
    QByteArray stripped;
    qsizetype pos = 0;
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        const QString stamp = QString::fromUtf8(bytes.mid(pos, 24));
        EXPECT_TRUE(kStamp.match(stamp).hasMatch()) << stamp.toStdString();
        const QByteArray body = c.text.toUtf8() + "\r\n";
        stripped += bytes.mid(pos + 24, body.size());
        pos += 24 + body.size();
    }
    EXPECT_EQ(stripped, want);
    EXPECT_EQ(pos, bytes.size());
}

// The stamp against the clock read around it: the local time of one of the milliseconds the call spanned.
// Each row calls at a chosen point of the clock (waiting for it), after a call made at another: in the same
// second (the second's text is reused), just across a second's end (it must be worked out anew) and a
// second later to the millisecond.
TEST(LogTimeStamp, ShowsTheMillisecondItWasTakenIn)
{
    const auto nowMs = [] {
        timespec t{};
        ::clock_gettime(CLOCK_REALTIME, &t);
        return static_cast<qint64>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
    };
    const auto waitUntilMs = [](qint64 ms) {
        const timespec at{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
        while (::clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &at, nullptr) == EINTR) {}
    };
    // The stamp taken now, and whether it names a millisecond between the clock's readings around it.
    const auto stampMatchesClock = [&](std::string *seen) {
        const qint64 before = nowMs();
        const QString stamp = LogTimeStamp();
        const qint64 after = nowMs();
        *seen = stamp.toStdString();
        for (qint64 ms = before; ms <= after; ++ms)
            if (stamp == QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy/MM/dd HH:mm:ss:zzz")))
                return true;
        return false;
    };
    struct Case {
        const char *name;
        int firstAt;  // the millisecond of the second the first call is made in
        int secondAt; // and of the call checked, after it: 1000 and more is in the next second
    };
    const Case cases[] = {
        {"same_second_later_millisecond", 100, 457},
        {"across_the_end_of_a_second", 990, 1013},
        {"a_second_later_to_the_millisecond", 250, 1250},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const qint64 base = (nowMs() / 1000 + 1) * 1000;
        std::string seen;
        waitUntilMs(base + c.firstAt);
        EXPECT_TRUE(stampMatchesClock(&seen)) << seen;
        waitUntilMs(base + c.secondAt);
        EXPECT_TRUE(stampMatchesClock(&seen)) << seen;
    }
}

TEST_F(ProgramLogTest, SavingOffOrFileClosedWritesNothing)
{
    g_SaveLog = 0;
    AppendLog(u"hidden"_qs);
    g_SaveLog = 1;
    CloseLogFile();
    AppendLog(u"after close"_qs);
    EXPECT_TRUE(FileBytes().isEmpty());
    EXPECT_FALSE(IsLogFileOpen());
}

TEST_F(ProgramLogTest, ReopeningAppendsAfterEarlierLines)
{
    AppendLog(u"first run"_qs);
    ASSERT_TRUE(OpenLogFile(path_));
    AppendLog(u"second run"_qs);
    const QByteArray bytes = FileBytes();
    EXPECT_LT(bytes.indexOf("first run"), bytes.indexOf("second run"));
}

TEST_F(ProgramLogTest, LinesFromManyThreadsStayWholeAndInOrderPerThread)
{
    constexpr int kThreads = 8;
    constexpr int kLines = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                AppendLog(QStringLiteral("thread %1 line %2 ").arg(t).arg(i) + QString(40, u'x'));
        });
    for (auto &th : threads)
        th.join();

    const QList<QByteArray> lines = FileBytes().split('\n');
    ASSERT_EQ(lines.size(), kThreads * kLines + 1); // the last split piece is empty
    const QRegularExpression whole(
        QStringLiteral(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}:\d{3} thread (\d) line (\d+) x{40}\r$)"));
    std::vector<int> next(kThreads, 0);
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        const auto m = whole.match(QString::fromUtf8(lines[i]));
        ASSERT_TRUE(m.hasMatch()) << "torn line " << i << ": " << lines[i].toStdString();
        const int t = m.captured(1).toInt();
        ASSERT_EQ(m.captured(2).toInt(), next[t]++) << "thread " << t << " out of order";
    }
}

TEST_F(ProgramLogTest, StatusSinkRunsOnItsOwnThreadOnly)
{
    QObject context;
    QStringList seen;
    bool offThread = false;
    SetLogStatusSink(&context, [&](const QString &text) {
        offThread |= QThread::currentThread() != context.thread();
        seen.append(text);
    });
    AppendLog(u"from ui"_qs);
    std::thread worker([] { AppendLog(u"from reader"_qs); });
    worker.join();
    EXPECT_EQ(seen, QStringList{u"from ui"_qs}); // the other line is queued, not run on the worker
    QCoreApplication::processEvents();
    EXPECT_EQ(seen, (QStringList{u"from ui"_qs, u"from reader"_qs}));
    EXPECT_FALSE(offThread);

    SetLogStatusSink(nullptr, {});
    AppendLog(u"no sink"_qs);
    QCoreApplication::processEvents();
    EXPECT_EQ(seen.size(), 2);
}

// A page that calls from many origins at once (the ports of one host): the refused calls of all of them
// together cost the log at most one budget of lines an interval, and every call left out is counted once
// its interval has ended, each exactly once.
TEST_F(ProgramLogTest, RefusedCallsFromManyOriginsShareOneBudget)
{
    using namespace std::chrono_literals;
    QObject context;
    QStringList lines;
    SetLogStatusSink(&context, [&](const QString &text) { lines.append(text); });
    constexpr int kOrigins = 300;
    constexpr int kCallsEach = 20;
    const auto origin = [](int i) { return QStringLiteral("http://127.0.0.1:%1").arg(20000 + i); };
    for (int call = 0; call < kCallsEach; ++call)
        for (int i = 0; i < kOrigins; ++i)
            AppendRefusedCallLog(origin(i),
                                 u"OnBindingCalled: origin not allowed: ["_qs + origin(i) + u"] GetGlobalVar"_qs);
    EXPECT_LE(lines.size(), kRefusedLinesAllOrigins + 1) << lines.mid(0, 40).join('\n').toStdString();

    static const QRegularExpression count(u"^origin not allowed: \\[[^\\]]+\\] (\\d+) more calls refused$"_qs);
    const auto callsSaid = [&] {
        long long calls = 0;
        for (const QString &line : lines) {
            const QRegularExpressionMatch m = count.match(line);
            calls += m.hasMatch() ? m.captured(1).toLongLong() : 1;
        }
        return calls;
    };
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kPatience;
    while (callsSaid() < kOrigins * kCallsEach && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(callsSaid(), kOrigins * kCallsEach);
    EXPECT_LE(lines.size(), 2 * kRefusedLinesAllOrigins + 3);
}

TEST(SaveChatGPTLogFile, CreatesFolderAndNeverOverwrites)
{
    testsupport::TempDir dir;
    const QString folder = QString::fromStdString(dir / "log_chatgpt/");
    std::vector<QString> paths;
    for (int i = 0; i < 5; ++i)
        paths.push_back(SaveChatGPTLogFile(folder, u"RiskCheck_ChatGPT"_qs, QStringLiteral("answer %1 日本").arg(i)));

    const QRegularExpression name(QStringLiteral(R"(^RiskCheck_ChatGPT_\d{17}(_\d+)?\.txt$)"));
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(name.match(QFileInfo(paths[i]).fileName()).hasMatch()) << paths[i].toStdString();
        QFile f(paths[i]);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), QStringLiteral("answer %1 日本\r\n").arg(i).toUtf8());
    }
    EXPECT_EQ(QDir(folder).entryList(QDir::Files).size(), 5);
}

TEST(SaveChatGPTLogFile, ThrowsWhenTheFolderCannotBeMade)
{
    testsupport::TempDir dir;
    QFile blocker(QString::fromStdString(dir / "file"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    EXPECT_THROW(SaveChatGPTLogFile(QString::fromStdString(dir / "file/sub/"), u"p"_qs, u"t"_qs), std::runtime_error);
}

} // namespace

// A kind of line in a flood: the first lines of an interval, then none while every interval brings more
// than those, each interval's left-out lines counted once; a quiet interval ends the flood.
TEST(LogFloodCounter, WritesTheFirstLinesThenCountsTheRest)
{
    using namespace std::chrono_literals;
    LogFloodCounter counter(3, 10s);
    const auto t0 = LogFloodCounter::Clock::time_point() + 1h;
    struct Step {
        const char *name;
        std::chrono::milliseconds at; // after t0
        int lines;
        int written;                // of those lines
        unsigned long long counted; // left out before, said with the first of them
    };
    const Step steps[] = {
        {"first_lines_written", 0ms, 3, 3, 0},
        {"more_in_the_same_interval_left_out", 5s, 4, 0, 0},
        {"next_interval_counts_them_and_still_floods", 10s, 5, 0, 4},
        {"a_quiet_interval_later_writes_again", 35s, 2, 2, 5},
        {"below_the_bound_nothing_is_left_out", 46s, 3, 3, 0},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        int written = 0;
        unsigned long long counted = 0;
        for (int i = 0; i < step.lines; ++i) {
            const LogFloodCounter::Verdict verdict = counter.Count(t0 + step.at);
            written += verdict.write;
            counted += verdict.leftOut;
        }
        EXPECT_EQ(written, step.written);
        EXPECT_EQ(counted, step.counted);
    }
    // The count of an interval that has ended is taken by whoever asks first, once.
    counter.Count(t0 + 47s);
    EXPECT_EQ(counter.TakeLeftOut(t0 + 50s), 0u);
    EXPECT_EQ(counter.TakeLeftOut(t0 + 57s), 1u);
    EXPECT_EQ(counter.TakeLeftOut(t0 + 58s), 0u);
}
