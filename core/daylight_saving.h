// The clock's daylight-saving rule: an Nth-weekday-of-a-month-at-an-hour begin and end,
// configured from CONFIG.XML, with periods across the new year for southern zones.
#pragma once

#include <cstdint>

// The rule. Hours are standard time; the stop hour is the configured wall-clock hour minus 1.
// The days of month start as the configured example dates and follow the observed begin and
// end days as isDST meets them.
extern uint32_t DST_start_mo;
extern uint32_t DST_start_dt;
extern uint32_t DST_start_hr;
extern uint32_t DST_start_dy;
extern uint32_t DST_start_week;
extern uint32_t DST_stop_mo;
extern uint32_t DST_stop_dt;
extern uint32_t DST_stop_hr;
extern uint32_t DST_stop_dy;
extern uint32_t DST_stop_week;

// Stores a rule as configured: months 1-12, example days of month, wall-clock hours,
// weekdays 0-6. The occurrence of each weekday follows from its day of month (1-7 first,
// 8-14 second, 15-21 third, 22-28 fourth, 29-31 last).
void SetDSTDates(uint32_t startMonth, uint32_t startDay, uint32_t startHour, uint32_t startWeekday,
                 uint32_t stopMonth, uint32_t stopDay, uint32_t stopHour, uint32_t stopWeekday);

// 1 when the date and standard-time hour (with the date's weekday) lie inside the period,
// 0 outside, -1 for an invalid date.
int isDST(uint32_t year, uint32_t month, uint32_t day, int weekday, uint32_t hour);

// Whether the day lies before (-1), inside (0, with the days left in the window) or after (1)
// the window of the occurrence: days 7N-6 to 7N for N = 1-4, the month's last seven days for
// 5. An occurrence outside 1-5 gives -1.
int CheckWeek(uint32_t occurrence, uint32_t day, uint32_t* pLeft, uint32_t monthLength);

// Inside the window: 0 when today is the target weekday, 1 when the target's day in the
// window has passed, -1 when it is still to come.
int CheckDayOfWeek(int targetWeekday, int weekday, uint32_t left);

// CheckWeek then CheckDayOfWeek with the begin (end) rule; a 0 stores the day as the begin
// (end) day of month.
int UpdateStartDate(int weekday, uint32_t day, uint32_t monthLength);
int UpdateStopDate(int weekday, uint32_t day, uint32_t monthLength);
