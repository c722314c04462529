#pragma once

#include <cstdint>

// The time functions the archive engine was designed around. A file time is a count of 100-nanosecond
// ticks since 1601-01-01 00:00; a DOS date-time is the date in the high 16 bits (years since 1980, month,
// day) and the time in the low 16 bits (hours, minutes, seconds / 2). Local file times differ from UTC
// ones by the offset of the local time zone that is in effect now (daylight saving time included), for
// whatever date is converted, just as the original platform converts them. Any thread; the zone is the
// process's (TZ, after tzset).

uint64_t HostGetSystemTimeAsFileTime();
// Tests fix the clock that every function here reads, to a moment given in seconds since 1970-01-01 UTC
// (0: the system's clock again): an operation whose writes depend on the time, as an access time kept
// within the same two seconds does, then writes the same on every run. Set it before any thread uses
// the archive and leave it.
void FixHostClock(int64_t secondsSince1970);
bool HostFileTimeToLocalFileTime(uint64_t fileTime, uint64_t &localFileTime);
bool HostLocalFileTimeToFileTime(uint64_t localFileTime, uint64_t &fileTime);
// Fails for dates before 1980 or after 2107; seconds are cut to even ones.
bool HostFileTimeToDosDateTime(uint64_t fileTime, uint16_t &dosDate, uint16_t &dosTime);
// Fails for a field out of range (month 0, day 31 in April, hour 24, ...).
bool HostDosDateTimeToFileTime(uint16_t dosDate, uint16_t dosTime, uint64_t &fileTime);
// The local clock now in the DOS form (date in the high half), 0 when the clock is outside its range.
uint32_t HostLocalNowAsDosDateTime();
// The local clock now in the DOS form, turned back into a file time (UTC) with the zone's offset of the
// same moment; false outside the DOS form's range.
bool HostNowAsDosFileTime(uint64_t &fileTime);
// The file time of a calendar date and time, no zone applied (for callers that build times by hand).
uint64_t FileTimeFromCivil(int year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second);
