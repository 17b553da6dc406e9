// Serial day numbers of the proleptic Gregorian calendar (day 1 = 1 January of year 1) and
// the small date functions built on them.
#pragma once

#include <cstdint>

// 1 for a Gregorian leap year (divisible by 4 and not by 100, or by 400).
int isleap(uint32_t year);

// Serial day number of a date; scalar mod 7 is the weekday with 0 = Sunday.
int64_t ymd_to_scalar(uint32_t year, uint32_t month, uint32_t day);

// The inverse of ymd_to_scalar. A scalar below 1 or past 31 December of the largest year
// gives year, month and day 0.
void scalar_to_ymd(int64_t scalar, uint32_t* pYear, uint32_t* pMonth, uint32_t* pDay);

// Weekday 0-6, 0 = Sunday.
int dow(uint32_t year, uint32_t month, uint32_t day);

// Day of the year, 1-366.
int daynum(uint32_t year, uint32_t month, uint32_t day);

// Week of the year: weeks begin on Sunday and week 1 holds 1 January.
int weeknum(uint32_t year, uint32_t month, uint32_t day);

// 1 when the month is 1-12 and the day 1 to the month's length (any year), else 0.
int valiDate(uint32_t year, uint32_t month, uint32_t day);

// Phase of the moon in eighths of a lunar month, 0-7.
int moonphase(uint32_t year, uint32_t month, uint32_t day);
