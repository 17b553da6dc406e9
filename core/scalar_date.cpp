// Serial day numbers: whole-day arithmetic over integers, computed in 64 bits so that every
// 32-bit year converts without overflow.
#include "scalar_date.h"

namespace
{

// Days in the years 1 .. year (year 0 and negative years count backwards from there).
constexpr int64_t YearsToDays(int64_t year)
{
    // The three quotients count the leap days so far: year 4 gives 1460 + 1 = 1461, and year 2000
    // gives 730000 + 500 - 20 + 5 = 730485.
    return year * 365 + year / 4 - year / 100 + year / 400;
}

// Days before the month in a year whose February has 30 days.
constexpr int64_t MonthsToDays(int64_t month)
{
    // The integer division lands on the month starts: 1 gives 0, 2 gives 31, and 3 gives 6164 /
    // 100 = 61, that is 31 + 30.
    return (month * 3057 - 3007) / 100;
}

constexpr int64_t FloorMod(int64_t value, int64_t divisor)
{
    // The remainder takes the sign of the value, so a negative one is moved up into 0 .. divisor -
    // 1.
    const int64_t r = value % divisor;
    return (r < 0) ? r + divisor : r;
}

constexpr int64_t kLastScalar = YearsToDays(0xFFFFFFFFll);

} // namespace

int isleap(uint32_t year)
{
    return ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0) ? 1 : 0;
}

int64_t ymd_to_scalar(uint32_t year, uint32_t month, uint32_t day)
{
    int64_t scalar = static_cast<int64_t>(day) + MonthsToDays(month);
    // From March on, the surplus of the 30-day February comes off again: 1 March 2023 is 1 + 61 -
    // 2 = day 60 of its year.
    if (month > 2)
        scalar -= isleap(year) ? 1 : 2;
    // Widening before the subtraction keeps year 0 from wrapping round to the largest year.
    return scalar + YearsToDays(static_cast<int64_t>(year) - 1);
}

void scalar_to_ymd(int64_t scalar, uint32_t* pYear, uint32_t* pMonth, uint32_t* pDay)
{
    uint32_t year = 0, month = 0, day = 0;
    if (scalar >= 1 && scalar <= kLastScalar)
    {
        // 400 years have 146097 days. The estimate may be low but not high, so stepping upwards is
        // enough: scalar 1 gives 0, and the loop moves it to year 1.
        int64_t y = scalar * 400 / 146097;
        while (YearsToDays(y) < scalar)
            y++;
        int64_t n = scalar - YearsToDays(y - 1);
        if (n > 59)
        {
            // This puts back the 30-day February that MonthsToDays assumes. In a leap year day 60
            // stays 60 (29 February) and day 61 becomes 62 (1 March); in a common year day 60
            // becomes 62.
            n += 2;
            if (isleap(static_cast<uint32_t>(y)))
                n -= (n > 62) ? 1 : 2;
        }
        // Inverts MonthsToDays: 62 gives 9207 / 3057 = 3, and 62 - 61 leaves day 1.
        const int64_t m = (n * 100 + 3007) / 3057;
        year = static_cast<uint32_t>(y);
        month = static_cast<uint32_t>(m);
        day = static_cast<uint32_t>(n - MonthsToDays(m));
    }
    // A caller may pass null for a part it does not want.
    if (pYear != nullptr)
        *pYear = year;
    if (pMonth != nullptr)
        *pMonth = month;
    if (pDay != nullptr)
        *pDay = day;
}

int dow(uint32_t year, uint32_t month, uint32_t day)
{
    return static_cast<int>(FloorMod(ymd_to_scalar(year, month, day), 7));
}

int daynum(uint32_t year, uint32_t month, uint32_t day)
{
    return static_cast<int>(ymd_to_scalar(year, month, day) - ymd_to_scalar(year, 1, 1) + 1);
}

int weeknum(uint32_t year, uint32_t month, uint32_t day)
{
    const int64_t firstDay = ymd_to_scalar(year, 1, 1);
    const int64_t dayOfYear = ymd_to_scalar(year, month, day) - firstDay + 1;
    // The weekday of 1 January shifts the days so that the quotient steps on Sundays. When that
    // day is a Saturday (6), 1 January gives 6 / 7 + 1 = 1 and 2 January gives 7 / 7 + 1 = 2.
    return static_cast<int>((dayOfYear + FloorMod(firstDay, 7) - 1) / 7 + 1);
}

int valiDate(uint32_t year, uint32_t month, uint32_t day)
{
    static const uint8_t kMonthLength[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be checked before it indexes the table below.
    if (month < 1 || month > 12 || day < 1)
        return 0;
    uint32_t length = kMonthLength[month - 1];
    if (month == 2 && isleap(year))
        length = 29;
    return (day <= length) ? 1 : 0;
}

int moonphase(uint32_t year, uint32_t month, uint32_t day)
{
    const int64_t scalar = ymd_to_scalar(year, month, day);
    // An eighth of a lunar month is 35780 / 9693, about 3.69 days. Multiplying first keeps the
    // fraction; FloorMod is needed because small scalars go negative: scalar 1 gives -4, hence
    // phase 4.
    return static_cast<int>(FloorMod(scalar * 9693 / 35780 - 4, 8));
}
