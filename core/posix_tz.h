// A self-contained time-zone module: a POSIX-style zone description "TZ" from the boot
// monitor's environment, and the conversions mktime2, gmtime2 and localtime2 in that zone.
// Its names sit in a namespace of their own so that they cannot meet the C library's.
#pragma once

#include <cstdint>
#include <ctime>

namespace posix_tz
{

// One begin or end rule of the daylight-saving period.
struct tz_rule
{
    char type;      // 'U' none given, 'M' month.week.day, 'J' day 1-365 without 29 February, 'Z' day 0-365
    int32_t num[3]; // month, week, weekday for 'M'; the day in num[0] for 'J' and 'Z'
    int32_t time;   // local time of day of the change, seconds
};

extern int32_t _timezone;   // seconds west of UTC
extern int32_t _daylight;   // 1 when the zone has a daylight-saving zone
extern int32_t _dst_off;    // seconds daylight-saving time is ahead of standard time
extern char _tzname[2][11]; // standard and daylight zone names
extern tz_rule _dst_begin;
extern tz_rule _dst_end;
extern const uint8_t _ytab[2][12]; // month lengths, common and leap year

// Reads an environment variable: the boot monitor's mon_getenv, installed by its binding
// (g_pfnGetEnv = mon_getenv). While null, "TZ" reads as missing.
extern char* (*g_pfnGetEnv)(const char* pName);

// Reads "TZ" and sets the zone; an unchanged description is not parsed again.
void _tzset(void);

// The daylight-saving offset in force at the given local time (_dst_off or 0); sets the
// time's daylight-saving flag.
int32_t _dstget(tm* pTime);

// Local calendar fields (normalised in place) to seconds since 1970 UTC, or -1 for a year
// before 1970 or a result outside 32 bits.
int32_t mktime2(tm* pTime);

// Seconds to UTC calendar fields in a static record that the next call overwrites.
tm* gmtime2(int32_t t);

// Seconds to local standard calendar fields (no daylight-saving hour is applied; _dstget
// tells whether one is in force), in a static record that the next call overwrites.
tm* localtime2(int32_t t);

} // namespace posix_tz
