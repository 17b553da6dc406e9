// The general date library. The calendar conversions behind the timer functions are our own:
// the board's C library keeps no time zone, so its local time is UTC and it never reports
// daylight-saving time; its clock is the one the system installs.
#include "date_library.h"

#include <cstdio>

// Converts packed decimal dates and times to and from Julian day numbers, second-count timers and
// 16-bit directory words, and shifts or compares them against an installable clock. Date
// arithmetic and weekday stepping go through date_to_days and days_to_date, while timer
// conversions go through FieldsToTimer and TimerToFields, which count days from 1970. The present
// is read through TimerNow, so the clock pointer has to be set before the functions that depend on
// it give a real time. Zero serves as the unset value: timer 0 reads as date 0 and time 0, and
// MoveDate replaces that pair with the present.
int64_t (*g_pfnDateLibraryClock)(void) = nullptr;

namespace
{

constexpr int64_t kCsecsPerDay = 8640000;
constexpr int64_t kSecondsPerDay = 86400;
// The C library's zone: seconds west of UTC, and whether it is in daylight-saving time.
constexpr int32_t kLibraryZoneWest = 0;
constexpr bool kLibraryDaylight = false;
// Fallback for timers and fields that cannot be converted. It differs from date 0, which is what
// timer 0 gives.
constexpr int32_t kEpochDate = 19700101;

int32_t DateYear(int32_t date)
{
    return date / 10000;
}
int32_t DateMonth(int32_t date)
{
    return (date / 100) % 100;
}
int32_t DateDay(int32_t date)
{
    return date % 100;
}

int32_t MakeDate(int64_t year, int64_t month, int64_t day)
{
    return static_cast<int32_t>(year * 10000 + month * 100 + day);
}

// Inverse of days_from_civil. Day 0 becomes 719468, which is era 4, year 369 of the era and day
// 306 of a year that starts in March, hence 1 January 1970.
void CivilFromDays(int64_t days, int64_t* pYear, int64_t* pMonth, int64_t* pDay)
{
    days += 719468;
    const int64_t era = floor_div(days, 146097);
    const int64_t dayOfEra = days - era * 146097;
    // The correction terms take out the leap days before dividing by 365; without them the last
    // days of an era would fall into a year too late.
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Months count from March as 0. Any five months in a row from March or August have 153 days,
    // which this integer formula spreads over them.
    const int64_t mp = (5 * dayOfYear + 2) / 153;
    *pDay = dayOfYear - (153 * mp + 2) / 5 + 1;
    *pMonth = mp + ((mp < 10) ? 3 : -9);
    *pYear = yearOfEra + era * 400 + ((*pMonth <= 2) ? 1 : 0);
}

// Date and time fields to a timer, carrying out-of-range fields into the next larger one as
// the C library's mktime does. Fails for a negative date or time.
bool FieldsToTimer(int32_t date, int32_t time, int64_t* pTimer)
{
    if (date < 0 || time < 0)
        return false;
    int64_t year = DateYear(date);
    int64_t month = DateMonth(date) - 1; // 0-based, may be outside 0-11
    // Month 13 becomes January of the next year, and month 0 becomes December of the year before,
    // because both operations round downwards.
    year += floor_div(month, 12);
    month = floor_mod(month, 12);
    // The day is added to the first of the month instead of being checked, so 20240230 gives 1
    // March 2024.
    const int64_t days = days_from_civil(year, month + 1, 1) + DateDay(date) - 1;
    const int64_t seconds =
        static_cast<int64_t>(time / 1000000) * 3600 + ((time / 10000) % 100) * 60 + (time / 100) % 100;
    *pTimer = days * kSecondsPerDay + seconds;
    return true;
}

// A timer to date and time (HHMMSS00); fails where the year does not fit the date form.
bool TimerToFields(int64_t timer, int32_t* pDate, int32_t* pTime)
{
    int64_t year, month, day;
    // Rounding down keeps the seconds non-negative before 1970: timer -1 is day -1 with 86399
    // seconds, so 19691231 and 23595900.
    const int64_t days = floor_div(timer, kSecondsPerDay);
    CivilFromDays(days, &year, &month, &day);
    if (year < 0 || year > 9999)
        return false;
    const int64_t seconds = timer - days * kSecondsPerDay;
    *pDate = MakeDate(year, month, day);
    *pTime = static_cast<int32_t>((seconds / 3600) * 1000000 + ((seconds / 60) % 60) * 10000 +
                                  (seconds % 60) * 100);
    return true;
}

int64_t TimerNow()
{
    return (g_pfnDateLibraryClock != nullptr) ? g_pfnDateLibraryClock() : 0;
}

// Packed fields have the largest unit in the highest digits, so plain integer comparison is
// chronological. The present has zero hundredths, so a time later within the current second
// compares as future.
int CompareWithNow(int32_t date, int32_t time)
{
    // One reading supplies both halves, so they cannot straddle midnight.
    const int64_t now = TimerNow();
    const int32_t nowDate = timer_to_date(now);
    const int32_t nowTime = timer_to_time(now);
    if (date != nowDate)
        return (date < nowDate) ? -1 : 1;
    if (time != nowTime)
        return (time < nowTime) ? -1 : 1;
    return 0;
}

void MoveDate(int32_t* pDate, int32_t* pTime, int64_t days, int64_t csecs)
{
    if (pDate == nullptr || pTime == nullptr)
        return;
    // Only when both are zero is the present used; a zero date with a non-zero time is shifted as
    // it stands.
    if (*pDate == 0 && *pTime == 0)
    {
        const int64_t now = TimerNow();
        *pDate = timer_to_date(now);
        *pTime = timer_to_time(now);
    }
    // Time overflow carries into the day count. 20240131 at 23000000 plus 720000 hundredths totals
    // 9000000, one day and 360000 left, giving 20240201 at 01:00. A negative total borrows a day
    // in the same way.
    int64_t totalCsecs = static_cast<int64_t>(time_to_csecs(*pTime)) + csecs;
    int64_t totalDays =
        static_cast<int64_t>(date_to_days(*pDate)) + days + floor_div(totalCsecs, kCsecsPerDay);
    totalCsecs = floor_mod(totalCsecs, kCsecsPerDay);
    // This check has to precede the narrowing cast. A total of 0 makes days_to_date return date 0,
    // while the time is still written.
    if (totalDays < 0 || totalDays > INT32_MAX)
        totalDays = 0;
    *pDate = days_to_date(static_cast<int32_t>(totalDays));
    *pTime = csecs_to_time(static_cast<int32_t>(totalCsecs));
}

} // namespace

int64_t days_from_civil(int64_t year, int64_t month, int64_t day)
{
    // January and February count with the year before, so a leap day comes last and does not move
    // the start of any month.
    year -= (month <= 2) ? 1 : 0;
    const int64_t era = floor_div(year, 400);
    const int64_t yearOfEra = year - era * 400;
    // The formula gives the days before the month, counted from March: 0 for March, 31 for April,
    // 61 for May.
    const int64_t dayOfYear = (153 * (month + ((month > 2) ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

int leap_year(int32_t year)
{
    return ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0) ? 1 : 0;
}

int valid_date(int32_t date)
{
    static const uint8_t kMonthLength[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Zero passes as the unset date, so callers that need a real date test for it separately.
    if (date == 0)
        return 1;
    if (date < 0)
        return 0;
    const int32_t month = DateMonth(date);
    const int32_t day = DateDay(date);
    if (month < 1 || month > 12 || day < 1)
        return 0;
    int32_t length = kMonthLength[month - 1];
    if (month == 2 && leap_year(DateYear(date)))
        length = 29;
    return (day <= length) ? 1 : 0;
}

int valid_time(int32_t time)
{
    if (time < 0)
        return 0;
    // The hundredths need no test, since a remainder of 100 cannot exceed 99.
    return (time / 1000000 < 24 && (time / 10000) % 100 < 60 && (time / 100) % 100 < 60) ? 1 : 0;
}

// The date is not validated; excess days simply count on, so 20240230 and 20240301 give the same
// number. For 20000101 the terms are 693960 + 36159 + 306 + 1 + 1721119 = 2451545.
int32_t date_to_days(int32_t date)
{
    int64_t year = DateYear(date);
    int64_t month = DateMonth(date);
    const int64_t day = DateDay(date);
    // Months counted from March, so that the leap day ends the year.
    if (month > 2)
        month -= 3;
    else
    {
        month += 9;
        year--;
    }
    const int64_t century = year / 100;
    const int64_t yearOfCentury = year % 100;
    return static_cast<int32_t>((146097 * century) / 4 + (1461 * yearOfCentury) / 4 + (153 * month + 2) / 5 +
                                day + 1721119);
}

int32_t days_to_date(int32_t days)
{
    // Julian day numbers of 1 January 1 and 31 December 9999.
    if (days < 1721426 || days > 5373484)
        return 0;
    int64_t d = static_cast<int64_t>(days) - 1721119;
    // Working in quarter days keeps the average century of 36524.25 days and the average year of
    // 365.25 days in whole numbers.
    const int64_t century = (4 * d - 1) / 146097;
    d = 4 * d - 1 - 146097 * century;
    int64_t day = d / 4;
    int64_t year = (4 * day + 3) / 1461;
    day = 4 * day + 3 - 1461 * year;
    day = (day + 4) / 4;
    int64_t month = (5 * day - 3) / 153;
    day = 5 * day - 3 - 153 * month;
    day = (day + 5) / 5;
    year = 100 * century + year;
    // Back from March-based months: 0-9 are March to December, 10 and 11 are January and February
    // of the following year.
    if (month < 10)
        month += 3;
    else
    {
        month -= 9;
        year++;
    }
    return MakeDate(year, month, day);
}

int32_t time_to_csecs(int32_t time)
{
    return (time / 1000000) * 360000 + ((time / 10000) % 100) * 6000 + ((time / 100) % 100) * 100 +
           time % 100;
}

int32_t csecs_to_time(int32_t csecs)
{
    // Values outside one day wrap: -100 becomes 8639900, which is 23595900.
    const int64_t c = floor_mod(csecs, kCsecsPerDay);
    return static_cast<int32_t>((c / 360000) * 1000000 + ((c / 6000) % 60) * 10000 + ((c / 100) % 60) * 100 +
                                c % 100);
}

// Days and hundredths are subtracted separately with no borrow between them. 01:00 on one day
// against 23:00 the day before gives 1 day and -7920000 hundredths.
void date_diff(int32_t date1, int32_t time1, int32_t date2, int32_t time2, int32_t* pDays, int32_t* pCsecs)
{
    if (pDays != nullptr)
        *pDays = date_to_days(date1) - date_to_days(date2);
    if (pCsecs != nullptr)
        *pCsecs = time_to_csecs(time1) - time_to_csecs(time2);
}

void past_date(int32_t* pDate, int32_t* pTime, int32_t days, int32_t csecs)
{
    // Widening comes before negation because the negative of INT32_MIN does not fit in 32 bits.
    MoveDate(pDate, pTime, -static_cast<int64_t>(days), -static_cast<int64_t>(csecs));
}

void future_date(int32_t* pDate, int32_t* pTime, int32_t days, int32_t csecs)
{
    MoveDate(pDate, pTime, days, csecs);
}

int day_of_week(int32_t date)
{
    // Zeller's congruence with January and February as months 13 and 14 of the year before.
    int64_t year = DateYear(date);
    int64_t month = DateMonth(date);
    const int64_t day = DateDay(date);
    if (month < 3)
    {
        month += 12;
        year--;
    }
    const int64_t saturdayFirst = floor_mod(day + (13 * (month + 1)) / 5 + year + floor_div(year, 4) -
                                                floor_div(year, 100) + floor_div(year, 400),
                                            7);
    // The congruence counts from Saturday as 0; adding 6 makes Sunday 0 and Saturday 6. For
    // 20000101 the sum is 2520, remainder 0, so the result is 6.
    return static_cast<int>((saturdayFirst + 6) % 7);
}

// Day of the year from 1, or 0 for a month outside 1-12: 20240301 gives 59 + 1 + 1 = 61.
int julian_date(int32_t date)
{
    static const int16_t kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    const int32_t month = DateMonth(date);
    if (month < 1 || month > 12)
        return 0;
    int julian = kDaysBefore[month - 1] + DateDay(date);
    if (month > 2 && leap_year(DateYear(date)))
        julian++;
    return julian;
}

int week_of_year(int32_t date)
{
    // Weeks begin on Monday; the days before the year's first Monday are week 0. The offset
    // follows from the weekday of 1 January.
    const int32_t januaryFirst = (date / 10000) * 10000 + 101;
    // In 2000, 1 January is a Saturday, so the offset is 4: 1 January gives 5 / 7 = 0 and Monday 3
    // January gives 7 / 7 = 1.
    return (julian_date(date) + (day_of_week(januaryFirst) + 5) % 7) / 7;
}

int year_quarter(int32_t date)
{
    return (DateMonth(date) - 1) / 3 + 1;
}

int32_t default_century(int32_t* pDate)
{
    if (pDate == nullptr)
        return 0;
    // Only years below 100 are expanded: 500101 becomes 20500101 and 510101 becomes 19510101.
    if (*pDate >= 0 && *pDate < 1000000)
        *pDate += (DateYear(*pDate) <= 50) ? 20000000 : 19000000;
    return *pDate;
}

int32_t prev_weekday(int32_t date)
{
    const int weekday = day_of_week(date);
    // Monday and Sunday both step back to Friday; other days step back by one.
    const int32_t back = (weekday == 1) ? 3 : (weekday == 0) ? 2 : 1;
    return days_to_date(date_to_days(date) - back);
}

int32_t next_weekday(int32_t date)
{
    const int weekday = day_of_week(date);
    // Friday and Saturday both move on to Monday; other days move on by one.
    const int32_t on = (weekday == 5) ? 3 : (weekday == 6) ? 2 : 1;
    return days_to_date(date_to_days(date) + on);
}

uint16_t pack_date(int32_t date)
{
    const int32_t year = DateYear(date);
    if (date == 0 || !valid_date(date) || year < 1980 || year > 2107)
        return 0;
    // Seven bits of year, four of month, five of day: 20240229 packs as 44, 2 and 29, or 0x585D.
    return static_cast<uint16_t>(((year - 1980) << 9) | (DateMonth(date) << 5) | DateDay(date));
}

// Fields are not checked; a packed 0 gives 19800000, which valid_date rejects.
int32_t unpack_date(uint16_t packed)
{
    return MakeDate((packed >> 9) + 1980, (packed >> 5) & 0x0F, packed & 0x1F);
}

// Seconds are stored halved, so 12345700 comes back from unpack_time as 12345600. Midnight also
// packs to 0, the same as an invalid time.
uint16_t pack_time(int32_t time)
{
    if (!valid_time(time))
        return 0;
    return static_cast<uint16_t>(((time / 1000000) << 11) | (((time / 10000) % 100) << 5) |
                                 (((time / 100) % 100) / 2));
}

int32_t unpack_time(uint16_t packed)
{
    return (packed >> 11) * 1000000 + ((packed >> 5) & 0x3F) * 10000 + (packed & 0x1F) * 2 * 100;
}

int64_t date_to_timer(int32_t date, int32_t time)
{
    int64_t timer = 0;
    // A failure returns 0, which is also the timer of midnight on 19700101.
    return FieldsToTimer(date, time, &timer) ? timer + kLibraryZoneWest : 0;
}

int32_t timer_to_date(int64_t timer)
{
    if (timer == 0)
        return 0;
    int32_t date, time;
    // The zone is subtracted here and added in date_to_timer; the two signs must stay opposite.
    return TimerToFields(timer - kLibraryZoneWest, &date, &time) ? date : kEpochDate;
}

int32_t timer_to_time(int64_t timer)
{
    if (timer == 0)
        return 0;
    int32_t date, time;
    return TimerToFields(timer - kLibraryZoneWest, &date, &time) ? time : 0;
}

int32_t timer_to_gmdate(int64_t timer)
{
    if (timer == 0)
        return 0;
    int32_t date, time;
    return TimerToFields(timer, &date, &time) ? date : kEpochDate;
}

int32_t timer_to_gmtime(int64_t timer)
{
    if (timer == 0)
        return 0;
    int32_t date, time;
    return TimerToFields(timer, &date, &time) ? time : 0;
}

int32_t date_now(void)
{
    return timer_to_date(TimerNow());
}

int32_t time_now(void)
{
    return timer_to_time(TimerNow());
}

// An exact match with the present is neither past nor future.
int date_is_past(int32_t date, int32_t time)
{
    return (CompareWithNow(date, time) < 0) ? 1 : 0;
}

int date_is_future(int32_t date, int32_t time)
{
    return (CompareWithNow(date, time) > 0) ? 1 : 0;
}

void local_to_gmt(int32_t date, int32_t time, int32_t* pGmDate, int32_t* pGmTime)
{
    int64_t timer = 0;
    int32_t gmDate = kEpochDate, gmTime = 0;
    // The local fields as the library's mktime reads them: standard time plus its zone.
    if (!FieldsToTimer(date, time, &timer) ||
        !TimerToFields(timer + kLibraryZoneWest - (kLibraryDaylight ? 3600 : 0), &gmDate, &gmTime))
    {
        gmDate = kEpochDate;
        gmTime = 0;
    }
    if (pGmDate != nullptr)
        *pGmDate = gmDate;
    if (pGmTime != nullptr)
        *pGmTime = gmTime;
}

// Mirrors local_to_gmt with the zone and daylight signs reversed. Fields that cannot be converted
// give the start of 1970, and either output pointer may be null.
void gmt_to_local(int32_t gmDate, int32_t gmTime, int32_t* pDate, int32_t* pTime)
{
    int64_t timer = 0;
    int32_t date = kEpochDate, time = 0;
    if (!FieldsToTimer(gmDate, gmTime, &timer) ||
        !TimerToFields(timer - kLibraryZoneWest + (kLibraryDaylight ? 3600 : 0), &date, &time))
    {
        date = kEpochDate;
        time = 0;
    }
    if (pDate != nullptr)
        *pDate = date;
    if (pTime != nullptr)
        *pTime = time;
}

const char* timezone_string(void)
{
    // Every call returns this same buffer, so a later call overwrites the text.
    static char s_zone[16];
    const int32_t east = -kLibraryZoneWest;
    const int32_t minutes = ((east < 0) ? -east : east) % 3600 / 60;
    // Width 3 leaves room for a sign: zero hours print as 000, whose first digit then becomes a
    // plus, giving +0000. Minutes come from the absolute offset so that no second sign appears.
    snprintf(s_zone, sizeof(s_zone), "%03d%02d", static_cast<int>(east / 3600), static_cast<int>(minutes));
    if (s_zone[0] == '0')
        s_zone[0] = '+';
    return s_zone;
}
