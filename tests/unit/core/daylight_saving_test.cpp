// The clock's daylight-saving rule: the edge cases of the rule and hour-by-hour sweeps against
// Python's zoneinfo for the real zones that each configured rule describes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daylight_saving.h"
#include "py_reference.h"
#include "scalar_date.h"

namespace
{

class DaylightSaving : public ::testing::Test
{
  protected:
    void SetUp() override { SetDefaultRule(); }
    void TearDown() override { SetDefaultRule(); }

    static void SetDefaultRule() { SetDSTDates(3, 8, 2, 0, 11, 1, 2, 0); }

    static int At(uint32_t y, uint32_t m, uint32_t d, uint32_t hour)
    {
        return isDST(y, m, d, dow(y, m, d), hour);
    }

    // Every standard-time hour of the years, as python's reference prints them: the flag at
    // the first hour, then each change as "y m d hour flag".
    static std::vector<std::string> Changes(uint32_t firstYear, uint32_t lastYear)
    {
        std::vector<std::string> changes;
        int flag = -1;
        for (uint32_t y = firstYear; y <= lastYear; y++)
            for (uint32_t m = 1; m <= 12; m++)
                for (uint32_t d = 1; valiDate(y, m, d); d++)
                    for (uint32_t h = 0; h < 24; h++)
                    {
                        const int now = isDST(y, m, d, dow(y, m, d), h);
                        if (flag < 0)
                            changes.push_back("initial " + std::to_string(now));
                        else if (now != flag)
                            changes.push_back(std::to_string(y) + " " + std::to_string(m) + " " +
                                              std::to_string(d) + " " + std::to_string(h) + " " +
                                              std::to_string(now));
                        flag = now;
                    }
        return changes;
    }

    static void ExpectSameChangesAsZone(const char* pZone, uint32_t firstYear, uint32_t lastYear)
    {
        const std::vector<std::string> expected = reference::RunPython(
            "date_reference.py", {"dst", pZone, std::to_string(firstYear), std::to_string(lastYear)});
        ASSERT_GT(expected.size(), 2 * static_cast<size_t>(lastYear - firstYear));
        EXPECT_EQ(Changes(firstYear, lastYear), expected) << pZone;
    }
};

} // namespace

TEST_F(DaylightSaving, DefaultRuleEdges)
{
    const struct
    {
        uint32_t y, m, d, hour;
        int expected;
    } kCases[] = {
        {2026, 3, 8, 1, 0},   {2026, 3, 8, 2, 1},    {2026, 3, 7, 23, 0},
        {2026, 3, 9, 0, 1},   {2026, 11, 1, 0, 1},   {2026, 11, 1, 1, 0},
        {2026, 7, 15, 12, 1}, {2026, 12, 15, 12, 0}, {2026, 1, 15, 12, 0},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(At(c.y, c.m, c.d, c.hour), c.expected) << c.y << "-" << c.m << "-" << c.d << " " << c.hour;
}

TEST_F(DaylightSaving, SouthernRuleSpansTheNewYear)
{
    SetDSTDates(10, 4, 2, 0, 4, 5, 3, 0);
    EXPECT_EQ(DST_stop_hr, 2u);
    EXPECT_EQ(DST_start_week, 1u);
    EXPECT_EQ(DST_stop_week, 1u);
    EXPECT_EQ(At(2026, 1, 1, 12), 1);
    EXPECT_EQ(At(2026, 2, 15, 12), 1);
    EXPECT_EQ(At(2026, 6, 15, 12), 0);
    EXPECT_EQ(At(2026, 10, 15, 12), 1);
    EXPECT_EQ(At(2026, 12, 31, 23), 1);
}

TEST_F(DaylightSaving, DefaultRuleFollowsNewYorkEveryHourFrom2007To2100)
{
    ExpectSameChangesAsZone("America/New_York", 2007, 2100);
}

TEST_F(DaylightSaving, SouthernRuleFollowsSydneyEveryHourFrom2009To2100)
{
    // First Sunday of October at 2:00 to first Sunday of April at 3:00 wall-clock time.
    SetDSTDates(10, 4, 2, 0, 4, 5, 3, 0);
    ExpectSameChangesAsZone("Australia/Sydney", 2009, 2100);
}

TEST_F(DaylightSaving, LastSundayRulesFollowEuropeEveryHourFrom1996To2100)
{
    // Last Sunday of March to last Sunday of October, configured with an example date in the
    // month's last days: London changes at 1:00 and 2:00 wall-clock time, Berlin at 2:00 and 3:00.
    SetDSTDates(3, 29, 1, 0, 10, 30, 2, 0);
    ExpectSameChangesAsZone("Europe/London", 1996, 2100);
    SetDSTDates(3, 31, 2, 0, 10, 29, 3, 0);
    ExpectSameChangesAsZone("Europe/Berlin", 1996, 2100);
}

TEST_F(DaylightSaving, FifthOccurrenceIsTheLastOfTheMonth)
{
    // March 2010 has no fifth Sunday: the last one, the 28th, begins the period.
    SetDSTDates(3, 29, 2, 0, 10, 29, 2, 0);
    EXPECT_EQ(At(2010, 3, 28, 1), 0);
    EXPECT_EQ(At(2010, 3, 28, 2), 1);
    EXPECT_EQ(At(2010, 3, 29, 0), 1);
    // March 2009 has: the 29th.
    EXPECT_EQ(At(2009, 3, 22, 12), 0);
    EXPECT_EQ(At(2009, 3, 29, 1), 0);
    EXPECT_EQ(At(2009, 3, 29, 2), 1);
    EXPECT_EQ(DST_start_dt, 29u);
}

TEST_F(DaylightSaving, InvalidDatesAndOddArguments)
{
    EXPECT_EQ(isDST(2026, 2, 30, 1, 12), -1);
    EXPECT_EQ(isDST(2026, 13, 1, 1, 12), -1);
    EXPECT_EQ(isDST(2026, 0, 1, 1, 12), -1);
    EXPECT_EQ(isDST(2026, 3, 0, 1, 12), -1);
    // A weekday that does not belong to the date gives some answer, never a fault.
    for (int weekday : {-1000000, -1, 7, 9, INT32_MIN, INT32_MAX})
    {
        const int result = isDST(2026, 3, 10, weekday, 12);
        EXPECT_TRUE(result == 0 || result == 1) << weekday;
    }
    // An hour past the day and the year 0 are handled as numbers.
    EXPECT_EQ(isDST(2026, 3, 8, 0, 99), 1);
    EXPECT_EQ(isDST(0, 1, 1, dow(0, 1, 1), 0), 0);
}

TEST_F(DaylightSaving, StopAtMidnightEndsAtTheStartOfTheEndDay)
{
    SetDSTDates(3, 8, 2, 0, 11, 1, 0, 0);
    EXPECT_EQ(DST_stop_hr, 0u);
    EXPECT_EQ(At(2026, 10, 31, 23), 1);
    EXPECT_EQ(At(2026, 11, 1, 0), 0);
}

TEST_F(DaylightSaving, WeekWindowsAndWeekdaySteps)
{
    const struct
    {
        uint32_t occurrence, day, monthLength;
        int expected;
        uint32_t left;
    } kWeeks[] = {
        {1, 1, 31, 0, 6},  {1, 7, 31, 0, 0},   {1, 8, 31, 1, 0},  {2, 7, 31, -1, 0}, {2, 8, 31, 0, 6},
        {4, 28, 31, 0, 0}, {5, 24, 31, -1, 0}, {5, 25, 31, 0, 6}, {5, 31, 31, 0, 0}, {5, 22, 28, 0, 6},
        {5, 24, 30, 0, 6}, {0, 5, 31, -1, 0},  {6, 5, 31, -1, 0},
    };
    for (const auto& c : kWeeks)
    {
        uint32_t left = 99;
        EXPECT_EQ(CheckWeek(c.occurrence, c.day, &left, c.monthLength), c.expected)
            << c.occurrence << " " << c.day << " " << c.monthLength;
        if (c.expected == 0)
        {
            EXPECT_EQ(left, c.left) << c.occurrence << " " << c.day;
        }
    }

    EXPECT_EQ(CheckDayOfWeek(0, 0, 3), 0);
    EXPECT_EQ(CheckDayOfWeek(0, 2, 4), 1);  // Sunday is 5 days on, beyond the window: it has passed
    EXPECT_EQ(CheckDayOfWeek(0, 2, 5), -1); // Sunday is 5 days on, inside the window: still to come
    EXPECT_EQ(CheckDayOfWeek(3, 5, 4), 1);
    EXPECT_EQ(CheckDayOfWeek(3, 5, 6), -1);
}
