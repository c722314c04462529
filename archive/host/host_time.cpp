/*
 * Converts between file times (100 ns ticks since 1601-01-01), calendar dates and the packed
 * 16-bit DOS date and time, with its own day arithmetic counted from 1970. The DOS conversions
 * apply no time zone: for a local DOS stamp, a UTC file time goes through
 * HostFileTimeToLocalFileTime first. The readings of the present time all obey g_fixedClock, which
 * FixHostClock sets.
 */
#include "archive/host/host_time.h"

#include <algorithm>
#include <atomic>
#include <ctime>

namespace {

constexpr int64_t kTicksPerSecond = 10'000'000;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t kEpochDelta = 11'644'473'600;

// The clock's reading when tests have fixed it (seconds since 1970), 0 for the system's clock.
std::atomic<int64_t> g_fixedClock{0};

// Because 0 stands for the system's clock, the very second 1970-01-01 00:00:00 cannot be fixed.
// Relaxed order is enough, as no other data depends on the value.
time_t Now()
{
    const int64_t fixed = g_fixedClock.load(std::memory_order_relaxed);
    return fixed != 0 ? static_cast<time_t>(fixed) : ::time(nullptr);
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d)
{
    // Years are counted from March, so the leap day comes last and January and February belong to
    // the year before.
    y -= m <= 2;
    // Rounds down for negative years too: -1 falls in era -1, not 0. An era is 400 years, or
    // 146097 days.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01 the year is 1969 in era 4, with yoe 369, doy 306 and doe 135080; 4 * 146097 +
    // 135080 - 719468 gives 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t &y, unsigned &m, unsigned &d)
{
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out before dividing, so that the last day of a leap year stays in its
    // year: doe 1460 gives (1460 - 1) / 365 = 3, not 4.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    // mp counts from March as 0, so 10 and 11 are January and February, which the next line moves
    // into the following calendar year.
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

// m must be 1 to 12, as it indexes the table; HostDosDateTimeToFileTime tests the month before it
// calls.
unsigned DaysInMonth(int64_t y, unsigned m)
{
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : kDays[m - 1];
}

// The offset of local time from UTC now, in ticks.
int64_t CurrentLocalBiasTicks()
{
    const time_t now = Now();
    struct tm local {};
    ::localtime_r(&now, &local);
    // tm_gmtoff is positive east of Greenwich: two hours ahead is 7200 seconds, or 72,000,000,000
    // ticks.
    return static_cast<int64_t>(local.tm_gmtoff) * kTicksPerSecond;
}

bool AddTicks(uint64_t value, int64_t delta, uint64_t &out)
{
    const auto signedValue = static_cast<int64_t>(value);
    // Refuses a value above the signed 64-bit range and a result before 1601, leaving out
    // untouched: 100 with a delta of -200 fails.
    if (signedValue < 0 || (delta < 0 && signedValue < -delta)) {
        return false;
    }
    out = static_cast<uint64_t>(signedValue + delta);
    return true;
}

} // namespace

// Checks nothing, so the caller must pass a real date. 1970-01-01 00:00:00 gives
// 116,444,736,000,000,000.
uint64_t FileTimeFromCivil(int year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second)
{
    const int64_t seconds = (DaysFromCivil(year, month, day) * 86400) + hour * 3600 + minute * 60 + second;
    return static_cast<uint64_t>((seconds + kEpochDelta) * kTicksPerSecond);
}

void FixHostClock(int64_t secondsSince1970) { g_fixedClock.store(secondsSince1970, std::memory_order_relaxed); }

uint64_t HostGetSystemTimeAsFileTime()
{
    if (const int64_t fixed = g_fixedClock.load(std::memory_order_relaxed); fixed != 0) {
        return static_cast<uint64_t>((fixed + kEpochDelta) * kTicksPerSecond);
    }
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>((ts.tv_sec + kEpochDelta) * kTicksPerSecond + ts.tv_nsec / 100);
}

// Uses the offset in force now, not the one at fileTime: a January time converted in July gets the
// summer offset. Converting back returns the same value as long as the offset has not changed in
// between.
bool HostFileTimeToLocalFileTime(uint64_t fileTime, uint64_t &localFileTime)
{
    return AddTicks(fileTime, CurrentLocalBiasTicks(), localFileTime);
}

bool HostLocalFileTimeToFileTime(uint64_t localFileTime, uint64_t &fileTime)
{
    return AddTicks(localFileTime, -CurrentLocalBiasTicks(), fileTime);
}

bool HostFileTimeToDosDateTime(uint64_t fileTime, uint16_t &dosDate, uint16_t &dosTime)
{
    if (static_cast<int64_t>(fileTime) < 0) {
        return false;
    }
    const int64_t seconds = static_cast<int64_t>(fileTime / kTicksPerSecond) - kEpochDelta;
    // Rounds down before 1970, so that secOfDay is never negative: -1 second is day -1 at second
    // 86399.
    const int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    const int64_t secOfDay = seconds - days * 86400;
    int64_t y = 0;
    unsigned m = 0;
    unsigned d = 0;
    CivilFromDays(days, y, m, d);
    // The year has seven bits, 0 to 127 counted from 1980.
    if (y < 1980 || y > 2107) {
        return false;
    }
    const auto hour = static_cast<unsigned>(secOfDay / 3600);
    const auto minute = static_cast<unsigned>(secOfDay / 60 % 60);
    const auto second = static_cast<unsigned>(secOfDay % 60);
    // 2024-05-17 13:45:31 packs to 0x58B1 and 0x6DAF. Seconds are kept in twos, so the odd one is
    // lost and 31 reads back as 30.
    dosDate = static_cast<uint16_t>(((y - 1980) << 9) | (m << 5) | d);
    dosTime = static_cast<uint16_t>((hour << 11) | (minute << 5) | (second / 2));
    return true;
}

bool HostDosDateTimeToFileTime(uint16_t dosDate, uint16_t dosTime, uint64_t &fileTime)
{
    const int year = 1980 + (dosDate >> 9);
    const unsigned month = (dosDate >> 5) & 0x0F;
    const unsigned day = dosDate & 0x1F;
    const unsigned hour = dosTime >> 11;
    const unsigned minute = (dosTime >> 5) & 0x3F;
    const unsigned second = (dosTime & 0x1F) * 2;
    // The bit fields can hold more than a date allows, such as month 15, hour 31 or second 62. A
    // date of 0 is refused too, since its month is 0.
    if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 || minute > 59 ||
        second > 59) {
        return false;
    }
    fileTime = FileTimeFromCivil(year, month, day, hour, minute, second);
    return true;
}

namespace {

// A local time in the DOS form (0 outside its range).
uint32_t DosDateTimeOf(const struct tm &local)
{
    const int year = local.tm_year + 1900;
    if (year < 1980 || year > 2107) {
        return 0;
    }
    const auto date = static_cast<uint32_t>(((year - 1980) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
    // tm_sec may be 60 in a leap second; stored as 30 it would read back as second 60 and be
    // refused, so it is held at 59.
    const auto time =
        static_cast<uint32_t>((local.tm_hour << 11) | (local.tm_min << 5) | (std::min(local.tm_sec, 59) / 2));
    // With the date in the high half, packed values compare in order of time. No real date packs
    // to 0, as month and day start at 1.
    return (date << 16) | time;
}

} // namespace

uint32_t HostLocalNowAsDosDateTime()
{
    const time_t now = Now();
    struct tm local {};
    ::localtime_r(&now, &local);
    return DosDateTimeOf(local);
}

bool HostNowAsDosFileTime(uint64_t &fileTime)
{
    // One reading of the clock and the zone serves both halves: a create stamps every file it stores a
    // few times over, and each reading of the zone costs about as much as the rest of the stamp.
    const time_t now = Now();
    struct tm local {};
    ::localtime_r(&now, &local);
    // Going through the DOS form drops the odd second, so the result equals what a stored DOS
    // stamp of this moment converts to. A year outside the DOS range gives 0 here, which the
    // decoding below refuses, and the call returns false.
    const uint32_t dos = DosDateTimeOf(local);
    uint64_t localTime = 0;
    return HostDosDateTimeToFileTime(static_cast<uint16_t>(dos >> 16), static_cast<uint16_t>(dos & 0xFFFF),
                                     localTime) &&
        AddTicks(localTime, -static_cast<int64_t>(local.tm_gmtoff) * kTicksPerSecond, fileTime);
}
