// The general date library: dates as decimal CCYYMMDD, times as decimal HHMMSSCC, timers as
// seconds since 1970, day counts as Julian day numbers, and the FAT directory forms.
#pragma once

#include <cstdint>

// Division and remainder rounded towards minus infinity (the remainder takes the divisor's sign).
constexpr int64_t floor_div(int64_t a, int64_t b)
{
    return (a % b != 0 && ((a < 0) != (b < 0))) ? a / b - 1 : a / b;
}

constexpr int64_t floor_mod(int64_t a, int64_t b)
{
    return a - floor_div(a, b) * b;
}

// Days since 1 January 1970 of a proleptic Gregorian date (month 1-12).
int64_t days_from_civil(int64_t year, int64_t month, int64_t day);

// The present as the date library sees it: a timer (seconds since 1970, local time), or null
// while no clock is installed, when the present reads as timer 0 (date 0, time 0).
extern int64_t (*g_pfnDateLibraryClock)(void);

int leap_year(int32_t year);
int valid_date(int32_t date);
int valid_time(int32_t time);

// Julian day number of a date and its inverse (0 outside 1 January 1 to 31 December 9999).
int32_t date_to_days(int32_t date);
int32_t days_to_date(int32_t days);

// Hundredths of a second since midnight and back (whole days dropped).
int32_t time_to_csecs(int32_t time);
int32_t csecs_to_time(int32_t csecs);

void date_diff(int32_t date1, int32_t time1, int32_t date2, int32_t time2, int32_t* pDays, int32_t* pCsecs);
void past_date(int32_t* pDate, int32_t* pTime, int32_t days, int32_t csecs);
void future_date(int32_t* pDate, int32_t* pTime, int32_t days, int32_t csecs);

int day_of_week(int32_t date);
int julian_date(int32_t date);
int week_of_year(int32_t date);
int year_quarter(int32_t date);
int32_t default_century(int32_t* pDate);
int32_t prev_weekday(int32_t date);
int32_t next_weekday(int32_t date);

// FAT directory forms (years 1980-2107; 0 for a date or time they cannot hold).
uint16_t pack_date(int32_t date);
int32_t unpack_date(uint16_t packed);
uint16_t pack_time(int32_t time);
int32_t unpack_time(uint16_t packed);

int64_t date_to_timer(int32_t date, int32_t time);
int32_t timer_to_date(int64_t timer);
int32_t timer_to_time(int64_t timer);
int32_t timer_to_gmdate(int64_t timer);
int32_t timer_to_gmtime(int64_t timer);
int32_t date_now(void);
int32_t time_now(void);
int date_is_past(int32_t date, int32_t time);
int date_is_future(int32_t date, int32_t time);
void local_to_gmt(int32_t date, int32_t time, int32_t* pGmDate, int32_t* pGmTime);
void gmt_to_local(int32_t gmDate, int32_t gmTime, int32_t* pDate, int32_t* pTime);
const char* timezone_string(void);
