// Serial day numbers and the small date functions, swept over every day of 1970-2100
// against Python's datetime and calendar.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "py_reference.h"
#include "scalar_date.h"

TEST(ScalarDate, EveryDayFrom1970To2100MatchesPython)
{
    const std::vector<std::string> lines =
        reference::RunPython("date_reference.py", {"days", "1970", "2100"});
    // 131 years of 365 days plus 32 leap days (1972 to 2096; 2100 is not one) make 47847. The
    // count also stops the loop from passing without a single comparison when the script fails and
    // RunPython returns no lines.
    ASSERT_EQ(lines.size(), 47847u);
    // Carried from one line to the next, so the script must list the days in date order, beginning
    // each year with 1 January.
    int januaryFirstWeekday = 0;
    for (const std::string& line : lines)
    {
        const std::vector<std::string> f = reference::Fields(line);
        ASSERT_EQ(f.size(), 11u);
        const uint32_t y = std::stoul(f[0]), m = std::stoul(f[1]), d = std::stoul(f[2]);
        const int64_t ordinal = std::stoll(f[3]);
        const int weekday = std::stoi(f[4]), yday = std::stoi(f[5]), weekU = std::stoi(f[6]);
        const uint32_t monthLength = std::stoul(f[8]);
        const int leap = std::stoi(f[9]);
        // Decides the offset from %U below. 1 January 2023 is a Sunday, so %U already gives 1 and
        // nothing is added; 1 January 2024 is a Monday, %U gives 0 and 1 is added.
        if (m == 1 && d == 1)
            januaryFirstWeekday = weekday;
        SCOPED_TRACE(line);

        ASSERT_EQ(ymd_to_scalar(y, m, d), ordinal);
        uint32_t y2 = 0, m2 = 0, d2 = 0;
        scalar_to_ymd(ordinal, &y2, &m2, &d2);
        ASSERT_EQ(y2, y);
        ASSERT_EQ(m2, m);
        ASSERT_EQ(d2, d);
        ASSERT_EQ(dow(y, m, d), weekday);
        ASSERT_EQ(daynum(y, m, d), yday);
        // Weeks begin on Sunday; week 1 holds 1 January (strftime's %U counts the days
        // before the first Sunday as week 0).
        ASSERT_EQ(weeknum(y, m, d), weekU + (januaryFirstWeekday == 0 ? 0 : 1));
        ASSERT_EQ(isleap(y), leap);
        ASSERT_EQ(valiDate(y, m, d), 1);
        // The day after a month's last must be refused, which covers 29 February in every common
        // year of the range.
        if (d == monthLength)
        {
            ASSERT_EQ(valiDate(y, m, d + 1), 0);
        }
    }
}

TEST(ScalarDate, KnownDaysAndInvalidDates)
{
    EXPECT_EQ(dow(2000, 1, 1), 6);
    // Day 1 is 1 January of year 1, the same origin as Python's ordinals, so the sweep above
    // compares them without an offset.
    EXPECT_EQ(ymd_to_scalar(1, 1, 1), 1);
    EXPECT_EQ(weeknum(2023, 1, 1), 1);
    EXPECT_EQ(weeknum(2023, 1, 8), 2);
    EXPECT_EQ(valiDate(2024, 2, 29), 1);
    // Century years are leap years only when divisible by 400: 2000 is, 2100 is not.
    EXPECT_EQ(valiDate(2100, 2, 29), 0);
    EXPECT_EQ(valiDate(2000, 2, 29), 1);

    // Besides the near misses, 0xFFFFFFFF would turn into -1 in signed arithmetic and wrap to 0
    // when 1 is added.
    const struct
    {
        uint32_t year, month, day;
    } kInvalid[] = {{2024, 0, 1},  {2024, 13, 1}, {2024, 1, 0},          {2024, 4, 31},
                    {2023, 2, 29}, {2024, 1, 32}, {2024, 0xFFFFFFFF, 1}, {2024, 1, 0xFFFFFFFF}};
    for (const auto& c : kInvalid)
    {
        EXPECT_EQ(valiDate(c.year, c.month, c.day), 0) << c.year << "-" << c.month << "-" << c.day;
        // Other functions still give a defined weekday and phase for such input.
        const int weekday = dow(c.year, c.month, c.day);
        EXPECT_GE(weekday, 0);
        EXPECT_LE(weekday, 6);
        const int phase = moonphase(c.year, c.month, c.day);
        EXPECT_GE(phase, 0);
        EXPECT_LE(phase, 7);
    }
}

TEST(ScalarDate, ScalarsOutsideTheCalendarGiveZeroFields)
{
    for (int64_t scalar :
         {int64_t{0}, int64_t{-1}, INT64_MIN, INT64_MAX, ymd_to_scalar(0xFFFFFFFF, 12, 31) + 1})
    {
        // Starting from 1 proves that the zeros were written by the call.
        uint32_t y = 1, m = 1, d = 1;
        scalar_to_ymd(scalar, &y, &m, &d);
        EXPECT_EQ(y, 0u) << scalar;
        EXPECT_EQ(m, 0u) << scalar;
        EXPECT_EQ(d, 0u) << scalar;
    }
    // The largest year still converts both ways.
    uint32_t y = 0, m = 0, d = 0;
    // This day number is about 1.57 million million, so the conversion needs 64-bit arithmetic in
    // both directions.
    scalar_to_ymd(ymd_to_scalar(0xFFFFFFFF, 12, 31), &y, &m, &d);
    EXPECT_EQ(y, 0xFFFFFFFFu);
    EXPECT_EQ(m, 12u);
    EXPECT_EQ(d, 31u);
}

TEST(ScalarDate, MoonPhaseRunsThroughAllEighthsEveryLunarMonth)
{
    // Over a year the phase steps forward one eighth at a time and wraps 12 or 13 times.
    int wraps = 0;
    int previous = moonphase(2024, 1, 1);
    std::set<int> seen;
    for (int64_t s = ymd_to_scalar(2024, 1, 2); s <= ymd_to_scalar(2024, 12, 31); s++)
    {
        uint32_t y, m, d;
        scalar_to_ymd(s, &y, &m, &d);
        const int phase = moonphase(y, m, d);
        // The modulo lets 7 be followed by 0; a skipped eighth or a step back fails.
        ASSERT_TRUE(phase == previous || phase == (previous + 1) % 8) << y << "-" << m << "-" << d;
        // Given the check above, the phase can only drop when going from 7 to 0. The 366 days of
        // 2024 hold about 12.4 lunar months of 29.5 days, hence 12 or 13 wraps.
        if (phase < previous)
            wraps++;
        seen.insert(phase);
        previous = phase;
    }
    EXPECT_GE(wraps, 12);
    EXPECT_LE(wraps, 13);
    EXPECT_EQ(seen.size(), 8u);
}
