/*
 * Checks the host layer's clock, text and file calls against results worked out by plain
 * arithmetic. The time tests pin the TZ variable through a scoped guard, take tick counts to local
 * time and back, and pass them through the packed DOS date and time. The rest feed malformed text
 * to the converters and move or copy one-byte files in a temporary folder. TZ belongs to the whole
 * process, so the guard has to outlive the conversions that depend on it.
 */
#include "archive/host/host_codepage.h"
#include "archive/host/host_files.h"
#include "archive/host/host_time.h"
#include "tests/archive/archive_test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace {

// Sets TZ for one test and puts the old value back afterwards.
class ScopedTimeZone
{
public:
    explicit ScopedTimeZone(const char *zone)
    {
        // The value is copied at once, because the pointer from getenv may go stale when setenv
        // replaces the variable.
        if (const char *old = std::getenv("TZ")) {
            m_old = old;
        }
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedTimeZone()
    {
        if (m_old) {
            ::setenv("TZ", m_old->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    // Empty means TZ was not set at all, which differs from being set to an empty text, so the
    // destructor then removes it.
    std::optional<std::string> m_old;
};

constexpr uint64_t kTicksPerHour = 36'000'000'000ULL;

TEST(HostTime, LocalFileTimesApplyTheZoneOffset)
{
    struct Case {
        const char *zone;
        int64_t offsetHours;
    };
    // TZ strings count hours west of Greenwich, so their sign is the reverse of the offset:
    // "JST-9" is nine hours ahead.
    const Case kCases[] = {{"JST-9", 9}, {"EST5", -5}, {"UTC0", 0}};
    const uint64_t utc = FileTimeFromCivil(2024, 2, 29, 13, 45, 58);
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.zone);
        ScopedTimeZone zone(c.zone);
        uint64_t local = 0;
        ASSERT_TRUE(HostFileTimeToLocalFileTime(utc, local));
        // The unsigned difference wraps for a zone behind UTC; the cast turns it back into a
        // negative count, -180,000,000,000 ticks for "EST5".
        EXPECT_EQ(static_cast<int64_t>(local - utc), c.offsetHours * static_cast<int64_t>(kTicksPerHour));
        uint64_t back = 0;
        ASSERT_TRUE(HostLocalFileTimeToFileTime(local, back));
        EXPECT_EQ(back, utc);

        uint16_t date = 0;
        uint16_t time = 0;
        ASSERT_TRUE(HostFileTimeToDosDateTime(local, date, time));
        const unsigned hour = static_cast<unsigned>(13 + c.offsetHours); // no zone here crosses midnight
        // The date packs years since 1980 above four month bits and five day bits. The time counts
        // seconds in twos, so 58 is stored as 29.
        EXPECT_EQ(date, ((2024 - 1980) << 9) | (2 << 5) | 29);
        EXPECT_EQ(time, (hour << 11) | (45 << 5) | 29);
    }
}

TEST(HostTime, SummerDatesUseTheOffsetInEffectNow)
{
    ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    const time_t now = ::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    const int64_t nowOffset = local.tm_gmtoff * int64_t{10'000'000};
    // One date falls in winter and one in summer, so whenever the test runs, one of them would be
    // an hour off if its own season's offset were used.
    for (const uint64_t utc : {FileTimeFromCivil(2023, 1, 15, 12, 0, 0), FileTimeFromCivil(2023, 7, 15, 12, 0, 0)}) {
        uint64_t converted = 0;
        ASSERT_TRUE(HostFileTimeToLocalFileTime(utc, converted));
        EXPECT_EQ(static_cast<int64_t>(converted - utc), nowOffset);
    }
}

TEST(HostTime, DosDateTimeLimits)
{
    uint16_t date = 0;
    uint16_t time = 0;
    EXPECT_FALSE(HostFileTimeToDosDateTime(FileTimeFromCivil(1979, 12, 31, 23, 59, 59), date, time));
    // The year has seven bits, so 1980 + 127 = 2107 is the last one that fits.
    EXPECT_FALSE(HostFileTimeToDosDateTime(FileTimeFromCivil(2108, 1, 1, 0, 0, 0), date, time));
    ASSERT_TRUE(HostFileTimeToDosDateTime(FileTimeFromCivil(1980, 1, 1, 0, 0, 1), date, time));
    EXPECT_EQ(date, (1 << 5) | 1);
    EXPECT_EQ(time, 0); // odd seconds are cut to even ones

    uint64_t fileTime = 0;
    ASSERT_TRUE(HostDosDateTimeToFileTime(static_cast<uint16_t>(((2024 - 1980) << 9) | (2 << 5) | 29),
                                          static_cast<uint16_t>((23 << 11) | (59 << 5) | 29), fileTime));
    EXPECT_EQ(fileTime, FileTimeFromCivil(2024, 2, 29, 23, 59, 58));
    struct Bad {
        const char *name;
        uint16_t date;
        uint16_t time;
    };
    // These values fit their bit fields but name no real moment: 24 << 11 is 49152, within 16
    // bits, and 31 units of two seconds make 62.
    const Bad kBad[] = {
        {"month_zero", (44 << 9) | (0 << 5) | 1, 0},
        {"february_29_of_2023", (43 << 9) | (2 << 5) | 29, 0},
        {"hour_24", (44 << 9) | (1 << 5) | 1, 24 << 11},
        {"second_62", (44 << 9) | (1 << 5) | 1, 31},
    };
    for (const auto &b : kBad) {
        SCOPED_TRACE(b.name);
        EXPECT_FALSE(HostDosDateTimeToFileTime(b.date, b.time, fileTime));
    }
}

TEST(HostTime, LocalNowRoundTripsToTheSystemClock)
{
    ScopedTimeZone zone("JST-9");
    const uint32_t dos = HostLocalNowAsDosDateTime();
    uint64_t local = 0;
    uint64_t utc = 0;
    ASSERT_TRUE(HostDosDateTimeToFileTime(static_cast<uint16_t>(dos >> 16), static_cast<uint16_t>(dos), local));
    ASSERT_TRUE(HostLocalFileTimeToFileTime(local, utc));
    const auto now = static_cast<int64_t>(HostGetSystemTimeAsFileTime());
    // The DOS form loses up to two seconds; the rest of the four allows for time passing between
    // the two clock readings.
    EXPECT_LE(std::llabs(now - static_cast<int64_t>(utc)), 4 * 10'000'000LL);
}

TEST(HostCodePage, Utf8Conversions)
{
    EXPECT_EQ(Utf16ToUtf8(u"abc\u65E5\u672C"), "abc\xE6\x97\xA5\xE6\x9C\xAC");
    EXPECT_EQ(Utf16ToUtf8(u"\U0001F600"), "\xF0\x9F\x98\x80");
    const char16_t lone[] = {u'a', static_cast<char16_t>(0xD800), u'b', 0};
    EXPECT_EQ(Utf16ToUtf8(lone), "a?b");
    EXPECT_EQ(Utf8ToUtf16("abc\xE6\x97\xA5"), u"abc\u65E5");
    // The literal is split so that the "b" is not read as another hex digit of \xFF. The final
    // \xC3 lacks its second byte and becomes one replacement character.
    EXPECT_EQ(Utf8ToUtf16("a\xFF"
                          "b\xC3"),
              u"a\uFFFDb\uFFFD");
    EXPECT_EQ(Utf8ToUtf16("\xC0\xAF"), u"\uFFFD\uFFFD"); // overlong forms are not characters
}

TEST(HostFiles, MoveRefusesAnExistingTargetAndCopyReplacesIt)
{
    TempFolder dir;
    WriteWholeFile(dir.Native("a"), {'a'});
    WriteWholeFile(dir.Native("b"), {'b'});
    EXPECT_FALSE(HostMoveFile(dir.Path("a"), dir.Path("b")));
    EXPECT_EQ(ReadWholeFile(dir.Native("b")), std::vector<char>{'b'});
    EXPECT_TRUE(HostMoveFile(dir.Path("a"), dir.Path("c")));
    EXPECT_FALSE(HostFileExists(dir.Path("a")));
    EXPECT_TRUE(HostCopyFile(dir.Path("c"), dir.Path("b"), false));
    EXPECT_EQ(ReadWholeFile(dir.Native("b")), std::vector<char>{'a'});
    EXPECT_FALSE(HostCopyFile(dir.Path("c"), dir.Path("b"), true));
    uint64_t freeBytes = 0;
    EXPECT_TRUE(HostGetDiskFreeSpace(dir.Path("not-yet-there"), freeBytes));
    EXPECT_GT(freeBytes, 0u);
}

} // namespace
