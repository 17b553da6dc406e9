// The FAT system clock: the date and time the firmware last set, advanced by the kernel tick,
// and its encoding into directory-entry stamps.
#pragma once

#include <cstdint>

namespace fatfs
{

struct DateTime
{
    unsigned year = 1980, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

// A directory-entry stamp: date (year − 1980, month, day) and time (hour, minute, second / 2).
struct Stamp
{
    uint16_t date = 0;
    uint16_t time = 0;
};

void clock_reset();
// 0 or the FX_INVALID_* status of the first field out of range (years 1980 to 2107).
unsigned check_date(unsigned year, unsigned month, unsigned day);
unsigned check_time(unsigned hour, unsigned minute, unsigned second);
// As the checks; a valid setting moves the clock.
unsigned clock_set_date(unsigned year, unsigned month, unsigned day);
unsigned clock_set_time(unsigned hour, unsigned minute, unsigned second);
DateTime clock_now();

Stamp encode_stamp(const DateTime& t);
DateTime decode_stamp(uint16_t date, uint16_t time);
inline Stamp stamp_now()
{
    return encode_stamp(clock_now());
}

} // namespace fatfs
