// Calendar times for the tests.
#pragma once

#include <ctime>

namespace testsupport
{

// The struct tm of a calendar time, every other field 0.
inline struct tm CalendarTime(int year, int month, int day, int hour, int minute, int second)
{
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

} // namespace testsupport
