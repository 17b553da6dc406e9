// Fuzzes the daylight-saving rule and the date functions with any integers: results stay in
// their ranges and the conversions of valid dates invert.
#include "date_library.h"
#include "daylight_saving.h"
#include "fuzz_common.h"
#include "scalar_date.h"

// Decodes the input in a fixed order: eight rule bytes, one calendar date with weekday and hour,
// then four raw 32-bit values for the packed-date functions. Range checks run on every input,
// valid or not, while round trips run only behind the validity tests. Inserting or reordering a
// Take changes what existing corpus inputs mean.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size)
{
    FuzzInput input(pData, size);
    uint32_t rule[8];
    // The modulus keeps each rule field within 0 to 39, so a byte of 52 becomes 12, and small
    // values come up often.
    for (uint32_t& value : rule)
        value = input.Take<uint8_t>() % 40;
    // isDST takes no rule argument, so the rule must be set before it is called.
    SetDSTDates(rule[0], rule[1], rule[2], rule[3], rule[4], rule[5], rule[6], rule[7]);

    const uint32_t year = input.Take<uint32_t>();
    const uint32_t month = input.Take<uint8_t>();
    const uint32_t day = input.Take<uint8_t>();
    const int weekday = input.Take<int32_t>();
    const uint32_t hour = input.Take<uint8_t>();
    const int result = isDST(year, month, day, weekday, hour);
    FUZZ_CHECK(result >= -1 && result <= 1);
    // Both directions are checked: -1 for each date valiDate rejects, and for no other.
    FUZZ_CHECK((result == -1) == !valiDate(year, month, day));

    const int w = dow(year, month, day);
    FUZZ_CHECK(w >= 0 && w <= 6);
    FUZZ_CHECK(moonphase(year, month, day) >= 0 && moonphase(year, month, day) <= 7);
    // Serial days count from 1 January of year 1.
    if (valiDate(year, month, day) && year >= 1)
    {
        uint32_t y = 0, m = 0, d = 0;
        scalar_to_ymd(ymd_to_scalar(year, month, day), &y, &m, &d);
        FUZZ_CHECK(y == year && m == month && d == day);
        FUZZ_CHECK(daynum(year, month, day) >= 1 && daynum(year, month, day) <= 366);
    }
    (void)weeknum(year, month, day);

    const int32_t date = input.Take<int32_t>();
    const int32_t time = input.Take<int32_t>();
    const int32_t days = input.Take<int32_t>();
    const int32_t csecs = input.Take<int32_t>();
    FUZZ_CHECK(day_of_week(date) >= 0 && day_of_week(date) <= 6);
    (void)julian_date(date);
    (void)week_of_year(date);
    (void)prev_weekday(date);
    (void)next_weekday(date);
    (void)pack_date(date);
    (void)pack_time(time);
    (void)unpack_date(static_cast<uint16_t>(days));
    (void)unpack_time(static_cast<uint16_t>(days));
    int32_t d2 = date, t2 = time;
    // Works in place, so past_date starts from the date and time this call leaves.
    future_date(&d2, &t2, days, csecs);
    past_date(&d2, &t2, days, csecs);
    int32_t gd = 0, gt = 0;
    local_to_gmt(date, time, &gd, &gt);
    gmt_to_local(date, time, &gd, &gt);
    (void)timer_to_date(static_cast<int64_t>(date) * csecs);
    // Dividing by 10000 leaves the year: 20240229 gives 2024.
    if (date > 0 && valid_date(date) && date / 10000 >= 1 && date / 10000 <= 9999)
    {
        FUZZ_CHECK(days_to_date(date_to_days(date)) == date);
        if (valid_time(time))
        {
            const int64_t timer = date_to_timer(date, time);
            // The round trip drops the last two digits of the time, so 12345678 must come back as
            // 12345600.
            if (timer != 0)
                FUZZ_CHECK(timer_to_date(timer) == date && timer_to_time(timer) == time - time % 100);
        }
    }
    return 0;
}
