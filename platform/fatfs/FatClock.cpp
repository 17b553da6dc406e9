// FAT system clock: a base date and time plus the ticks elapsed since it was set.
#include "FatClock.h"

#include "FatKernel.h"
#include "civil_date.h"
#include "fx_api.h"

#include <mutex>

namespace fatfs
{

namespace
{

// Time is kept as a base in seconds and the tick at which that base was taken; a reading adds the
// whole seconds of ticks since. Setting the date or the time checks the fields first, then reads
// the present value, replaces its half and rebases under a single hold of the lock. Stamps are
// packed and unpacked without touching that state.
constexpr uint32_t kTicksPerSecond = 100;

bool leap(unsigned y)
{
    // 2000 has a 29 February and 2100, also within the accepted years, has none.
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned days_in_month(unsigned y, unsigned m)
{
    static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

struct Clock
{
    std::mutex lock;
    int64_t base_seconds = hostcal::days_from_civil(1980, 1, 1) * 86400; // seconds since 1970
    uint32_t base_tick = 0;
};

Clock& clock()
{
    static Clock c;
    return c;
}

int64_t to_seconds(const DateTime& t)
{
    return hostcal::days_from_civil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

DateTime from_seconds(int64_t s)
{
    DateTime t;
    // Rounded down rather than toward zero, so that rest stays within 0 to 86399: s = -1 gives day
    // -1 and 23:59:59.
    const int64_t days = s >= 0 ? s / 86400 : (s - 86399) / 86400;
    const int64_t rest = s - days * 86400;
    const hostcal::CivilDate date = hostcal::civil_from_days(days);
    t.year = static_cast<unsigned>(date.year);
    t.month = date.month;
    t.day = date.day;
    t.hour = static_cast<unsigned>(rest / 3600);
    t.minute = static_cast<unsigned>(rest / 60 % 60);
    t.second = static_cast<unsigned>(rest % 60);
    return t;
}

// The clock's present value; the caller holds the lock.
int64_t now_locked(Clock& c)
{
    return c.base_seconds + (tick_count() - c.base_tick) / kTicksPerSecond;
}

void rebase_locked(Clock& c, const DateTime& t)
{
    c.base_seconds = to_seconds(t);
    // Moves together with the base, or the ticks already counted into t would be added again. The
    // part of a second run so far is dropped.
    c.base_tick = tick_count();
}

} // namespace

void clock_reset()
{
    Clock& c = clock();
    std::lock_guard<std::mutex> hold(c.lock);
    rebase_locked(c, DateTime{});
}

unsigned check_date(unsigned year, unsigned month, unsigned day)
{
    if (year < 1980 || year > 2107)
        return FX_INVALID_YEAR;
    if (month < 1 || month > 12)
        return FX_INVALID_MONTH;
    // Comes after the month's check, because days_in_month indexes its table with month - 1.
    if (day < 1 || day > days_in_month(year, month))
        return FX_INVALID_DAY;
    return FX_SUCCESS;
}

unsigned check_time(unsigned hour, unsigned minute, unsigned second)
{
    if (hour > 23)
        return FX_INVALID_HOUR;
    if (minute > 59)
        return FX_INVALID_MINUTE;
    if (second > 59)
        return FX_INVALID_SECOND;
    return FX_SUCCESS;
}

unsigned clock_set_date(unsigned year, unsigned month, unsigned day)
{
    const unsigned status = check_date(year, month, day);
    if (status != FX_SUCCESS)
        return status;
    Clock& c = clock();
    std::lock_guard<std::mutex> hold(c.lock);
    DateTime t = from_seconds(now_locked(c));
    t.year = year;
    t.month = month;
    t.day = day;
    rebase_locked(c, t);
    return FX_SUCCESS;
}

unsigned clock_set_time(unsigned hour, unsigned minute, unsigned second)
{
    const unsigned status = check_time(hour, minute, second);
    if (status != FX_SUCCESS)
        return status;
    Clock& c = clock();
    std::lock_guard<std::mutex> hold(c.lock);
    DateTime t = from_seconds(now_locked(c));
    t.hour = hour;
    t.minute = minute;
    t.second = second;
    rebase_locked(c, t);
    return FX_SUCCESS;
}

DateTime clock_now()
{
    Clock& c = clock();
    std::lock_guard<std::mutex> hold(c.lock);
    return from_seconds(now_locked(c));
}

Stamp encode_stamp(const DateTime& t)
{
    Stamp s;
    // The year has seven bits, 0 to 127 from 1980, so a clock that has run past 2107 stays at that
    // year instead of wrapping.
    unsigned year = t.year < 1980 ? 1980 : (t.year > 2107 ? 2107 : t.year);
    s.date = static_cast<uint16_t>(((year - 1980) << 9) | (t.month << 5) | t.day);
    // Five bits hold the seconds halved, so an odd second is lost: 31 is stored as 15 and decodes
    // to 30.
    s.time = static_cast<uint16_t>((t.hour << 11) | (t.minute << 5) | (t.second / 2));
    return s;
}

// Fields come out unchecked: a date of 0 gives month 0 and day 0, and a seconds field of 31 gives
// 62.
DateTime decode_stamp(uint16_t date, uint16_t time)
{
    DateTime t;
    t.year = 1980 + (date >> 9);
    t.month = (date >> 5) & 0x0F;
    t.day = date & 0x1F;
    t.hour = time >> 11;
    t.minute = (time >> 5) & 0x3F;
    t.second = (time & 0x1F) * 2;
    return t;
}

} // namespace fatfs
