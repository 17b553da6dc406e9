// The daylight-saving rule the clock applies to the real-time clock's standard time.
#include "daylight_saving.h"

#include "scalar_date.h"

// Second Sunday in March at 2:00 to first Sunday in November at 2:00 wall-clock time.
uint32_t DST_start_mo = 3;
uint32_t DST_start_dt = 8;
uint32_t DST_start_hr = 2;
uint32_t DST_start_dy = 0;
uint32_t DST_start_week = 2;
uint32_t DST_stop_mo = 11;
uint32_t DST_stop_dt = 1;
uint32_t DST_stop_hr = 1;
uint32_t DST_stop_dy = 0;
uint32_t DST_stop_week = 1;

namespace
{

uint32_t OccurrenceOfDay(uint32_t day)
{
    return (day == 0) ? 0 : (day - 1) / 7 + 1;
}

uint32_t MonthLength(uint32_t year, uint32_t month)
{
    static const uint8_t kMonthLength[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12)
        return 31;
    return (month == 2 && isleap(year)) ? 29 : kMonthLength[month - 1];
}

} // namespace

void SetDSTDates(uint32_t startMonth, uint32_t startDay, uint32_t startHour, uint32_t startWeekday,
                 uint32_t stopMonth, uint32_t stopDay, uint32_t stopHour, uint32_t stopWeekday)
{
    DST_start_mo = startMonth;
    DST_start_dt = startDay;
    DST_start_hr = startHour;
    DST_start_dy = startWeekday;
    DST_start_week = OccurrenceOfDay(startDay);
    DST_stop_mo = stopMonth;
    DST_stop_dt = stopDay;
    // The period ends at the configured wall-clock hour, one hour after it in standard time
    // began; an end at midnight is taken as the start of the end day.
    DST_stop_hr = (stopHour > 0) ? stopHour - 1 : 0;
    DST_stop_dy = stopWeekday;
    DST_stop_week = OccurrenceOfDay(stopDay);
}

int CheckWeek(uint32_t occurrence, uint32_t day, uint32_t* pLeft, uint32_t monthLength)
{
    uint32_t first;
    uint32_t last;
    if (occurrence >= 1 && occurrence <= 4)
    {
        first = 7 * occurrence - 6;
        last = 7 * occurrence;
    }
    else if (occurrence == 5)
    {
        // The last such weekday of the month lies in its last seven days.
        last = (monthLength >= 7) ? monthLength : 7;
        first = last - 6;
    }
    else
        return -1;

    if (day < first)
        return -1;
    if (day > last)
        return 1;
    if (pLeft != nullptr)
        *pLeft = last - day;
    return 0;
}

int CheckDayOfWeek(int targetWeekday, int weekday, uint32_t left)
{
    if (targetWeekday == weekday)
        return 0;
    int64_t daysToTarget = (static_cast<int64_t>(targetWeekday) - weekday) % 7;
    if (daysToTarget < 0)
        daysToTarget += 7;
    return (daysToTarget > static_cast<int64_t>(left)) ? 1 : -1;
}

int UpdateStartDate(int weekday, uint32_t day, uint32_t monthLength)
{
    uint32_t left = 0;
    int result = CheckWeek(DST_start_week, day, &left, monthLength);
    if (result != 0)
        return result;
    result = CheckDayOfWeek(static_cast<int>(DST_start_dy % 7), weekday, left);
    if (result == 0)
        DST_start_dt = day;
    return result;
}

int UpdateStopDate(int weekday, uint32_t day, uint32_t monthLength)
{
    uint32_t left = 0;
    int result = CheckWeek(DST_stop_week, day, &left, monthLength);
    if (result != 0)
        return result;
    result = CheckDayOfWeek(static_cast<int>(DST_stop_dy % 7), weekday, left);
    if (result == 0)
        DST_stop_dt = day;
    return result;
}

int isDST(uint32_t year, uint32_t month, uint32_t day, int weekday, uint32_t hour)
{
    if (!valiDate(year, month, day))
        return -1;

    const int64_t today = ymd_to_scalar(year, month, day);
    uint32_t startYear = year;
    uint32_t stopYear = year;
    if (DST_start_mo > DST_stop_mo)
    {
        // A period across the new year: early in the year it began the year before, late in
        // the year it ends the year after.
        if (month <= DST_stop_mo)
            startYear = year - 1;
        if (month >= DST_start_mo)
            stopYear = year + 1;
    }

    const uint32_t monthLength = MonthLength(year, month);
    if (month == DST_start_mo)
    {
        const int result = UpdateStartDate(weekday, day, monthLength);
        if (result < 0)
            return 0;
        if (result > 0)
            return 1;
    }
    else if (month == DST_stop_mo)
    {
        const int result = UpdateStopDate(weekday, day, monthLength);
        if (result < 0)
            return 1;
        if (result > 0)
            return 0;
    }

    const int64_t begin = ymd_to_scalar(startYear, DST_start_mo, DST_start_dt);
    const int64_t end = ymd_to_scalar(stopYear, DST_stop_mo, DST_stop_dt);
    if (today > begin && today < end)
        return 1;
    if (today == begin && hour >= DST_start_hr)
        return 1;
    if (today == end && hour < DST_stop_hr)
        return 1;
    return 0;
}
