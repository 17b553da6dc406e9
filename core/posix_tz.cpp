// POSIX TZ rule parser and the calendar conversions in its zone.
#include "posix_tz.h"

#include "date_library.h"

#include <cstring>

namespace posix_tz
{

// Keeps one time zone in globals and converts between seconds since 1970 and calendar fields with
// it. _tzset fetches "TZ" through g_pfnGetEnv and parses it into the offset, names and change
// rules; localtime2 and mktime2 call it first, so a changed "TZ" takes effect on their next call.
// _dstget works from the globals as they stand and calls _tzset only while _daylight is -1.
// _timezone counts seconds west of UTC, so local standard time is UTC minus it: 18000 for "EST5".
// gmtime2 and localtime2 each return a static record that their next call overwrites.
int32_t _timezone = 0;
int32_t _daylight = 0;
// Seconds that daylight-saving time is ahead of standard time.
int32_t _dst_off = 3600;
// Standard name, then daylight name; ten characters and the terminator fit in each.
char _tzname[2][11] = {"GMT", "GDT"};
// Type 'U' marks a rule that was not given, for which RuleDay uses built-in dates; the last value
// is the time of the change in seconds, 7200 being 02:00.
tz_rule _dst_begin = {'U', {0, 0, 0}, 7200};
tz_rule _dst_end = {'U', {0, 0, 0}, 7200};
// Days in each month, row 1 for leap years.
const uint8_t _ytab[2][12] = {{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
                              {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31}};
// While this is null, _tzset behaves as if "TZ" were not set.
char* (*g_pfnGetEnv)(const char* pName) = nullptr;

namespace
{

constexpr size_t kMaxDescription = 240;
constexpr size_t kMaxRules = 120;
constexpr int64_t kSecondsPerDay = 86400;

// Zone names by offset, for naming the zone when no "TZ" was read.
struct ZoneName
{
    const char* pName;
    bool bDaylight;
    int32_t secondsWest;
};

// Offsets may repeat; NameZoneFromTable runs to the end, so the last match of each kind wins: for
// -25200 the standard name is "WAST", not "SST".
const ZoneName kZoneNames[45] = {
    {"GMT", false, 0},      {"BST", true, 0},        {"WAT", false, 3600},    {"AT", false, 7200},
    {"BST", false, 10800},  {"NFT", false, 12600},   {"NDT", true, 12600},    {"AST", false, 14400},
    {"ADT", true, 14400},   {"EST", false, 18000},   {"EDT", true, 18000},    {"CST", false, 21600},
    {"CDT", true, 21600},   {"MST", false, 25200},   {"MDT", true, 25200},    {"PST", false, 28800},
    {"PDT", true, 28800},   {"YST", false, 32400},   {"YDT", true, 32400},    {"HST", false, 36000},
    {"HDT", true, 36000},   {"NT", false, 39600},    {"IDLW", false, 43200},  {"MET", false, -3600},
    {"MDT", true, -3600},   {"EET", false, -7200},   {"BT", false, -10800},   {"IT", false, -12600},
    {"ZP4", false, -14400}, {"ZP5", false, -18000},  {"IST", false, -19800},  {"ZP6", false, -21600},
    {"NST", false, -23400}, {"SST", false, -25200},  {"WAST", false, -25200}, {"WADT", true, -25200},
    {"JT", false, -27000},  {"CCT", false, -28800},  {"JST", false, -32400},  {"CAST", false, -34200},
    {"CADT", true, -34200}, {"EAST", false, -36000}, {"EADT", true, -36000},  {"NZT", false, -43200},
    {"NZDT", true, -43200}};

// The description last parsed, or empty when the next one must be parsed whatever it says.
char s_lastDescription[kMaxDescription + 1] = "";
// Cleared by the first "TZ" value found and not set again.
bool s_bNoZoneRead = true;
tm s_gmTime;
tm s_localTime;

bool IsLeap(int64_t year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Seconds since 1970 to calendar fields; false when the year does not fit the record.
bool SecondsToFields(int64_t t, tm* pTime)
{
    // Floor division keeps the time of day positive before 1970: t = -1 gives day -1 and second
    // 86399, that is 23:59:59 on 31 December 1969.
    int64_t days = floor_div(t, kSecondsPerDay);
    const int64_t seconds = t - days * kSecondsPerDay;
    // Day 0, 1 January 1970, was a Thursday, weekday 4 counting from Sunday.
    const int64_t weekday = floor_mod(days + 4, 7);

    // Whole 400-year cycles first, then years and months as the tables give them.
    int64_t year = 1970 + 400 * floor_div(days, 146097);
    // 400 Gregorian years always have 146097 days, so what is left spans fewer than 400 years and
    // the loop below stays short however far away t is.
    days = floor_mod(days, 146097);
    for (;;)
    {
        const int64_t length = IsLeap(year) ? 366 : 365;
        if (days < length)
            break;
        days -= length;
        year++;
    }
    const int64_t yearDay = days;
    const uint8_t* pMonths = _ytab[IsLeap(year) ? 1 : 0];
    int month = 0;
    // Day 59 of 2000 loses January's 31, leaving 28, which is below February's 29: month 1, day
    // 29.
    while (days >= pMonths[month])
        days -= pMonths[month++];

    // Checked before the first store, so the record is untouched on failure.
    if (year - 1900 > INT32_MAX || year - 1900 < INT32_MIN)
        return false;
    pTime->tm_sec = static_cast<int>(seconds % 60);
    pTime->tm_min = static_cast<int>((seconds / 60) % 60);
    pTime->tm_hour = static_cast<int>(seconds / 3600);
    pTime->tm_mday = static_cast<int>(days + 1);
    pTime->tm_mon = month;
    pTime->tm_year = static_cast<int>(year - 1900);
    pTime->tm_wday = static_cast<int>(weekday);
    pTime->tm_yday = static_cast<int>(yearDay);
    pTime->tm_isdst = 0;
    return true;
}

// hh[:mm[:ss]] with hours below 24 and minutes and seconds below 60.
bool ParseClock(const char*& p, int32_t* pSeconds)
{
    // Minutes and seconds left out stay 0: "5:30" gives 19800. A colon must be followed by a
    // digit.
    int32_t parts[3] = {0, 0, 0};
    const int32_t limits[3] = {24, 60, 60};
    for (int i = 0; i < 3; i++)
    {
        if (i > 0)
        {
            if (*p != ':')
                break;
            p++;
        }
        if (!IsDigit(*p))
            return false;
        int32_t value = 0;
        // Stops after two digits without failing; a third is left at p for the caller to judge.
        for (int digits = 0; digits < 2 && IsDigit(*p); digits++)
            value = value * 10 + (*p++ - '0');
        if (value >= limits[i])
            return false;
        parts[i] = value;
    }
    *pSeconds = parts[0] * 3600 + parts[1] * 60 + parts[2];
    return true;
}

// An optional sign, then hh[:mm[:ss]].
bool ParseOffset(const char*& p, int32_t* pSeconds)
{
    bool negative = false;
    if (*p == '-' || *p == '+')
        negative = (*p++ == '-');
    int32_t seconds = 0;
    if (!ParseClock(p, &seconds))
        return false;
    *pSeconds = negative ? -seconds : seconds;
    return true;
}

// A zone name: the characters up to a digit, ",", "-", "+" or the end; at least 3 of them,
// the first 10 kept.
bool ParseName(const char*& p, char* pName)
{
    if (*p == ':')
        return false;
    size_t length = 0;
    while (p[length] != '\0' && !IsDigit(p[length]) && p[length] != ',' && p[length] != '-' &&
           p[length] != '+')
        length++;
    if (length < 3)
        return false;
    // A longer name is cut to fit its row of _tzname, yet p moves past all of it so that parsing
    // goes on at the offset.
    const size_t kept = (length < 10) ? length : 10;
    memcpy(pName, p, kept);
    pName[kept] = '\0';
    p += length;
    return true;
}

bool ParseNumber(const char*& p, int32_t maxDigits, int32_t* pValue)
{
    if (!IsDigit(*p))
        return false;
    int32_t value = 0;
    for (int32_t digits = 0; IsDigit(*p); digits++)
    {
        // Too many digits fail instead of being cut off, which also keeps the value far from
        // overflow.
        if (digits >= maxDigits)
            return false;
        value = value * 10 + (*p++ - '0');
    }
    *pValue = value;
    return true;
}

bool Expect(const char*& p, char c)
{
    if (*p != c)
        return false;
    p++;
    return true;
}

// "Mm.w.d", "Jn" or "n", with an optional "/time".
bool ParseRule(const char*& p, tz_rule* pRule)
{
    // Built in a local, so a malformed date leaves the caller's rule as it was.
    tz_rule rule = {'U', {0, 0, 0}, 7200};
    if (*p == 'M')
    {
        p++;
        rule.type = 'M';
        if (!ParseNumber(p, 2, &rule.num[0]) || rule.num[0] < 1 || rule.num[0] > 12 || !Expect(p, '.') ||
            !ParseNumber(p, 1, &rule.num[1]) || rule.num[1] < 1 || rule.num[1] > 5 || !Expect(p, '.') ||
            !ParseNumber(p, 1, &rule.num[2]) || rule.num[2] > 6)
            return false;
    }
    else if (*p == 'J')
    {
        p++;
        rule.type = 'J';
        if (!ParseNumber(p, 3, &rule.num[0]) || rule.num[0] < 1 || rule.num[0] > 365)
            return false;
    }
    else
    {
        rule.type = 'Z';
        if (!ParseNumber(p, 3, &rule.num[0]) || rule.num[0] > 365)
            return false;
    }
    *pRule = rule;
    // The date is already stored by now: if the time is malformed, the rule keeps its date and the
    // default 02:00.
    if (*p == '/')
    {
        p++;
        int32_t seconds = 0;
        if (!ParseClock(p, &seconds))
            return false;
        pRule->time = seconds;
    }
    return true;
}

// Parses a description into the globals; a syntax error stops where it is.
void ParseDescription(const char* p)
{
    // For "EST5EDT,M3.2.0,M11.1.0" this sets _timezone to 18000 and _daylight to 1, keeps _dst_off
    // at 3600 and reads the second Sunday in March and the first in November.
    if (!ParseName(p, _tzname[0]))
        return;
    int32_t offset = 0;
    if (!ParseOffset(p, &offset))
        return;
    _timezone = offset;

    if (*p == '\0')
        return;
    // Set as soon as text follows the standard offset, before the daylight name is checked.
    _daylight = 1;
    if (!ParseName(p, _tzname[1]))
        return;
    if (*p != '\0' && *p != ',')
    {
        int32_t daylightOffset = 0;
        if (!ParseOffset(p, &daylightOffset))
            return;
        // Both offsets count west: "EST5EDT4" gives 18000 - 14400 = 3600.
        _dst_off = _timezone - daylightOffset;
    }

    if (*p != ',' || strlen(p + 1) > kMaxRules)
        return;
    p++;
    // If the first rule fails the second is not read, and keeps type 'U'.
    if (!ParseRule(p, &_dst_begin) || *p != ',')
        return;
    p++;
    ParseRule(p, &_dst_end);
}

// Day of the year (0-based) on which a rule changes the time in the given year.
int64_t RuleDay(const tz_rule& rule, int64_t year, bool bBegin)
{
    const bool leap = IsLeap(year);
    const int64_t januaryFirst = days_from_civil(year, 1, 1);
    switch (rule.type)
    {
    case 'M':
    {
        // For M3.2.0 in 2024, 1 March is day 60 and a Friday (5); the first Sunday is 2 days on,
        // the second 7 more: day 69, 10 March.
        const int64_t monthFirst = days_from_civil(year, rule.num[0], 1) - januaryFirst;
        const int64_t firstWeekday = floor_mod(januaryFirst + monthFirst + 4, 7);
        int64_t day = monthFirst + floor_mod(rule.num[2] - firstWeekday, 7) + 7 * (rule.num[1] - 1);
        const int64_t monthEnd = monthFirst + _ytab[leap ? 1 : 0][rule.num[0] - 1];
        // M10.5.0 in 2024 first lands on day 307, past October's end at 305, and steps back to
        // 300, 27 October.
        while (day >= monthEnd)
            day -= 7; // week 5: the last such weekday
        return day;
    }
    // J60 is 1 March in any year: day 59 normally, day 60 in a leap year.
    case 'J':
        // Days 1-365 never count 29 February.
        return rule.num[0] - 1 + ((leap && rule.num[0] >= 60) ? 1 : 0);
    // Counts from 0 and does include 29 February.
    case 'Z':
        return rule.num[0];
    default:
    {
        // No rule given: the last Sunday on or before 31 March (begin) or 30 September (end).
        int64_t day = bBegin ? 89 : 272;
        if (leap)
            day++;
        // Steps back by the weekday number: 31 March 2023 is a Friday, so 89 - 5 = 84, which is 26
        // March.
        return day - floor_mod(januaryFirst + day + 4, 7);
    }
    }
}

// Whether daylight-saving time holds at a time of the year (seconds from its start) in local
// wall-clock time.
bool InDaylightSaving(int64_t year, int64_t secondsOfYear)
{
    const int64_t beginDay = RuleDay(_dst_begin, year, true);
    const int64_t endDay = RuleDay(_dst_end, year, false);
    const int64_t begin = beginDay * kSecondsPerDay + _dst_begin.time;
    const int64_t end = endDay * kSecondsPerDay + _dst_end.time;
    // The starting second belongs to daylight time, the ending one does not. Where the start falls
    // later in the year than the end, daylight time wraps around New Year.
    if (beginDay < endDay)
        return secondsOfYear >= begin && secondsOfYear < end;
    return secondsOfYear >= begin || secondsOfYear < end; // southern zones
}

void NameZoneFromTable()
{
    for (const ZoneName& zone : kZoneNames)
    {
        if (zone.secondsWest == _timezone)
        {
            char* pName = _tzname[zone.bDaylight ? 1 : 0];
            strncpy(pName, zone.pName, sizeof(_tzname[0]) - 1);
            pName[sizeof(_tzname[0]) - 1] = '\0';
        }
    }
}

// Year and seconds from its start of calendar fields, with out-of-range fields carried.
void YearPosition(const tm& t, int64_t* pYear, int64_t* pSecondsOfYear)
{
    // Only the month moves the year: tm_mon 12 is January of the next one, -1 December of the one
    // before. Days and clock fields are simply added to the seconds.
    int64_t year = static_cast<int64_t>(t.tm_year) + 1900 + floor_div(t.tm_mon, 12);
    const int64_t month = floor_mod(t.tm_mon, 12);
    const int64_t days = days_from_civil(year, month + 1, 1) - days_from_civil(year, 1, 1) + t.tm_mday - 1;
    *pYear = year;
    *pSecondsOfYear = days * kSecondsPerDay + static_cast<int64_t>(t.tm_hour) * 3600 +
                      static_cast<int64_t>(t.tm_min) * 60 + t.tm_sec;
}

} // namespace

void _tzset(void)
{
    const char* pDescription = (g_pfnGetEnv != nullptr) ? g_pfnGetEnv("TZ") : nullptr;
    if (pDescription == nullptr)
    {
        // UTC without daylight time. The remembered description is cleared so that a later "TZ" is
        // parsed afresh.
        _timezone = 0;
        _daylight = 0;
        s_lastDescription[0] = '\0';
        return;
    }
    s_bNoZoneRead = false;
    // POSIX leaves the form with a leading colon to the implementation; here it means UTC.
    if (pDescription[0] == ':')
    {
        _timezone = 0;
        _daylight = 0;
        s_lastDescription[0] = '\0';
        return;
    }
    // The same description as last time leaves the zone as it was read then.
    if (s_lastDescription[0] != '\0' && strcmp(pDescription, s_lastDescription) == 0)
        return;

    _timezone = 0;
    _daylight = 0;
    _dst_off = 3600;
    _tzname[0][0] = '\0';
    _tzname[1][0] = '\0';
    _dst_begin = {'U', {0, 0, 0}, 7200};
    _dst_end = {'U', {0, 0, 0}, 7200};
    s_lastDescription[0] = '\0';
    // The bounded length avoids scanning an overlong value to its end; such a value leaves the
    // zone at UTC with empty names.
    const size_t length = strnlen(pDescription, kMaxDescription + 1);
    if (length > kMaxDescription)
        return;
    // Remembered before parsing, so a description with a syntax error is not parsed again on every
    // call either.
    memcpy(s_lastDescription, pDescription, length + 1);
    ParseDescription(pDescription);
}

int32_t _dstget(tm* pTime)
{
    if (pTime == nullptr)
        return 0;
    if (_daylight == -1)
        _tzset();
    pTime->tm_isdst = _daylight;
    if (_daylight == 0)
        return 0;
    // _tzset turns _daylight on only after a "TZ" was found, so this is for a _daylight set from
    // elsewhere.
    if (s_bNoZoneRead)
        NameZoneFromTable();

    int64_t year = 0, secondsOfYear = 0;
    YearPosition(*pTime, &year, &secondsOfYear);
    if (InDaylightSaving(year, secondsOfYear))
        return _dst_off;
    pTime->tm_isdst = 0;
    return 0;
}

int32_t mktime2(tm* pTime)
{
    if (pTime == nullptr)
        return -1;

    // Normalise: seconds into minutes, minutes into hours, hours into days, months into
    // years, then days into months.
    int64_t seconds = pTime->tm_sec;
    // Each carry uses floor division, so negative fields borrow: minute -1 becomes 59 of the hour
    // before. 64-bit sums keep large fields from overflowing.
    int64_t minutes = static_cast<int64_t>(pTime->tm_min) + floor_div(seconds, 60);
    seconds = floor_mod(seconds, 60);
    int64_t hours = static_cast<int64_t>(pTime->tm_hour) + floor_div(minutes, 60);
    minutes = floor_mod(minutes, 60);
    int64_t days = static_cast<int64_t>(pTime->tm_mday) + floor_div(hours, 24);
    hours = floor_mod(hours, 24);
    const int64_t year = static_cast<int64_t>(pTime->tm_year) + 1900 + floor_div(pTime->tm_mon, 12);
    const int64_t month = floor_mod(pTime->tm_mon, 12);
    const int64_t dayNumber = days_from_civil(year, month + 1, 1) + days - 1;

    tm normalised;
    // Only the date goes through here, to get the weekday and day of the year; the clock fields
    // are filled in below. On failure the caller's record is unchanged.
    if (!SecondsToFields(dayNumber * kSecondsPerDay, &normalised))
        return -1;
    normalised.tm_hour = static_cast<int>(hours);
    normalised.tm_min = static_cast<int>(minutes);
    normalised.tm_sec = static_cast<int>(seconds);
    normalised.tm_isdst = pTime->tm_isdst;
    *pTime = normalised;

    _tzset();
    // From here on a failure returns -1 with the caller's record already normalised.
    if (static_cast<int64_t>(pTime->tm_year) + 1900 < 1970)
        return -1;

    int32_t daylight = 0;
    // Positive takes the caller's word that daylight time holds, 0 means standard time, and
    // negative asks _dstget, which also sets tm_isdst.
    if (pTime->tm_isdst > 0)
        daylight = _dst_off;
    else if (pTime->tm_isdst < 0)
        daylight = _dstget(pTime);
    // Back to UTC: noon in "EST5EDT" with daylight time is 43200 + 18000 - 3600 = 57600, or 16:00.
    const int64_t result =
        dayNumber * kSecondsPerDay + hours * 3600 + minutes * 60 + seconds + _timezone - daylight;
    if (result < INT32_MIN || result > INT32_MAX)
        return -1;
    return static_cast<int32_t>(result);
}

tm* gmtime2(int32_t t)
{
    // The result can be ignored: a 32-bit t cannot reach a year outside the record's range.
    SecondsToFields(t, &s_gmTime);
    return &s_gmTime;
}

tm* localtime2(int32_t t)
{
    // Local standard time: the daylight-saving hour is left to the caller (_dstget).
    _tzset();
    // Widened before subtracting so that a t near the 32-bit limits does not overflow. For "EST5",
    // t = 0 gives 19:00 on 31 December 1969.
    SecondsToFields(static_cast<int64_t>(t) - _timezone, &s_localTime);
    s_localTime.tm_isdst = 0;
    return &s_localTime;
}

} // namespace posix_tz
