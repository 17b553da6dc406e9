// The CCYYMMDD date library, swept over every day of 1970-2100 against Python's datetime and
// calendar, with its edge cases and odd input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "date_library.h"
#include "py_reference.h"

namespace
{

// One day as Python reports it. The date is in CCYYMMDD form, weekday runs from 0 for Sunday to 6
// for Saturday, and timegm is the second at which the day starts in UTC.
struct Day
{
    int32_t date;
    int64_t ordinal;
    int weekday;
    int yday;
    int weekW;
    int monthLength;
    int leap;
    int64_t timegm;
};

// Stops at the first line without 11 fields. The failure is recorded with ADD_FAILURE because the
// fatal ASSERT macros cannot be used in a function that returns a value; the caller's check of the
// day count then ends the test.
std::vector<Day> LoadDays()
{
    std::vector<Day> days;
    for (const std::string& line : reference::RunPython("date_reference.py", {"days", "1970", "2100"}))
    {
        const std::vector<std::string> f = reference::Fields(line);
        if (f.size() != 11)
        {
            ADD_FAILURE() << line;
            break;
        }
        days.push_back({std::stoi(f[0]) * 10000 + std::stoi(f[1]) * 100 + std::stoi(f[2]), std::stoll(f[3]),
                        std::stoi(f[4]), std::stoi(f[5]), std::stoi(f[7]), std::stoi(f[8]), std::stoi(f[9]),
                        std::stoll(f[10])});
    }
    return days;
}

// The second that FakeClock reports as the present. The fixture does not reset it, so a test sets
// it before asking for the time.
int64_t g_fakeNow = 0;
int64_t FakeClock()
{
    return g_fakeNow;
}

// Installs FakeClock for the length of one test. TearDown puts the null pointer back even if an
// assertion fails, so the fake time does not leak into later tests.
class DateLibraryClock : public ::testing::Test
{
  protected:
    void SetUp() override { g_pfnDateLibraryClock = FakeClock; }
    void TearDown() override { g_pfnDateLibraryClock = nullptr; }
};

} // namespace

TEST(DateLibrary, EveryDayFrom1970To2100MatchesPython)
{
    const std::vector<Day> days = LoadDays();
    // 131 years of 365 days plus 32 leap days, 1972 to 2096; 2100 is not a leap year.
    ASSERT_EQ(days.size(), 47847u);
    for (size_t i = 0; i < days.size(); i++)
    {
        const Day& day = days[i];
        SCOPED_TRACE(day.date);
        // Python's ordinal 1 is 1 January of year 1, whose day number here is 1721426, so the two
        // counts differ by 1721425.
        ASSERT_EQ(date_to_days(day.date), day.ordinal + 1721425);
        ASSERT_EQ(days_to_date(static_cast<int32_t>(day.ordinal + 1721425)), day.date);
        ASSERT_EQ(day_of_week(day.date), day.weekday);
        ASSERT_EQ(julian_date(day.date), day.yday);
        ASSERT_EQ(week_of_year(day.date), day.weekW);
        ASSERT_EQ(year_quarter(day.date), ((day.date / 100) % 100 - 1) / 3 + 1);
        ASSERT_EQ(leap_year(day.date / 10000), day.leap);
        ASSERT_EQ(valid_date(day.date), 1);
        // Adding 1 to the last day of a month gives a date that does not exist, such as 20240230,
        // not the first of the next month.
        if (day.date % 100 == day.monthLength)
        {
            ASSERT_EQ(valid_date(day.date + 1), 0);
        }

        // The timer functions work in the C library's zone, which is UTC on the board.
        ASSERT_EQ(date_to_timer(day.date, 0), day.timegm);
        // Times are HHMMSScc, so 23595900 is the last whole second of the day, 86399 seconds after
        // midnight.
        ASSERT_EQ(date_to_timer(day.date, 23595900), day.timegm + 86399);
        // The first day is left out because its timer is 0, which the conversions take as no date.
        if (day.timegm != 0)
        {
            ASSERT_EQ(timer_to_date(day.timegm), day.date);
            ASSERT_EQ(timer_to_gmdate(day.timegm + 86399), day.date);
            ASSERT_EQ(timer_to_time(day.timegm + 86399), 23595900);
        }

        // The working day before and after, found by walking python's own weekdays.
        if (i >= 3 && i + 3 < days.size())
        {
            size_t before = i - 1, after = i + 1;
            while (days[before].weekday == 0 || days[before].weekday == 6)
                before--;
            while (days[after].weekday == 0 || days[after].weekday == 6)
                after++;
            ASSERT_EQ(prev_weekday(day.date), days[before].date);
            ASSERT_EQ(next_weekday(day.date), days[after].date);
        }

        // The packed form counts years from 1980, so earlier days have no round trip.
        if (day.date >= 19800101)
        {
            ASSERT_EQ(unpack_date(pack_date(day.date)), day.date);
        }
    }
}

TEST(DateLibrary, JulianDayNumbersAndTheirEnds)
{
    EXPECT_EQ(date_to_days(20000101), 2451545);
    EXPECT_EQ(days_to_date(2451545), 20000101);
    // 10101 is 1 January of year 1, its leading zeros dropped.
    EXPECT_EQ(date_to_days(10101), 1721426);
    EXPECT_EQ(days_to_date(1721426), 10101);
    EXPECT_EQ(days_to_date(date_to_days(99991231)), 99991231);
    // Day counts whose date the form cannot hold give no date.
    for (int32_t days : {0, -1, 1721425, 5373485, INT32_MAX, INT32_MIN})
        EXPECT_EQ(days_to_date(days), 0) << days;
}

TEST(DateLibrary, FatDateAndTimeForms)
{
    EXPECT_EQ(pack_date(19800101), 0x0021);
    EXPECT_EQ(unpack_date(pack_date(19800101)), 19800101);
    // The year takes the bits from 9 up, the month those from 5, the day the lowest five: 127 <<
    // 9, 12 << 5 and 31 combine to 0xFF9F, the last date that fits.
    EXPECT_EQ(pack_date(21071231), 0xFF9F);
    EXPECT_EQ(pack_date(20240229), ((2024 - 1980) << 9) | (2 << 5) | 29);
    // Dates the form cannot hold pack to 0.
    for (int32_t date : {19791231, 21080101, 20230229, 20241301, 0, -20240101})
        EXPECT_EQ(pack_date(date), 0) << date;

    EXPECT_EQ(pack_time(23595999), (23 << 11) | (59 << 5) | 29);
    EXPECT_EQ(unpack_time(pack_time(12345600)), 12345600);
    EXPECT_EQ(unpack_time(pack_time(12345700)), 12345600); // seconds are halved
    for (int32_t time : {24000000, 12600000, 12006000, -1})
        EXPECT_EQ(pack_time(time), 0) << time;
    // Steps by two seconds because only even seconds survive packing; 57 is stored as 28 and comes
    // back as 56.
    for (uint32_t hours = 0; hours < 24; hours++)
        for (uint32_t minutes = 0; minutes < 60; minutes++)
            for (uint32_t seconds = 0; seconds < 60; seconds += 2)
            {
                const int32_t time = static_cast<int32_t>(hours * 1000000 + minutes * 10000 + seconds * 100);
                ASSERT_EQ(unpack_time(pack_time(time)), time);
            }
}

TEST(DateLibrary, TimesAndCentiseconds)
{
    EXPECT_EQ(time_to_csecs(23595999), 8639999);
    EXPECT_EQ(csecs_to_time(8639999), 23595999);
    EXPECT_EQ(time_to_csecs(12304512), 12 * 360000 + 30 * 6000 + 45 * 100 + 12);
    EXPECT_EQ(csecs_to_time(time_to_csecs(12304512)), 12304512);
    // Whole days are dropped, also below zero and at the ends of the range.
    EXPECT_EQ(csecs_to_time(8640000 + 100), 100);
    // Negative counts wrap into the day before: 8640000 - 100 is 8639900, or 23:59:59.00.
    EXPECT_EQ(csecs_to_time(-100), 23595900);
    EXPECT_EQ(csecs_to_time(INT32_MAX), csecs_to_time(INT32_MAX % 8640000));
    // INT32_MIN has no positive counterpart in 32 bits, so the reduction to one day must not
    // negate it.
    EXPECT_GE(csecs_to_time(INT32_MIN), 0);

    EXPECT_EQ(valid_time(23595999), 1);
    EXPECT_EQ(valid_time(0), 1);
    for (int32_t time : {24000000, 12600000, 12006000, -1, INT32_MAX})
        EXPECT_EQ(valid_time(time), 0) << time;
    // Zero as a whole passes as a date, while a zero month or a zero day inside a date does not.
    EXPECT_EQ(valid_date(0), 1);
    for (int32_t date : {20240230, 20241301, 20240001, 20240100, -20240101, INT32_MIN})
        EXPECT_EQ(valid_date(date), 0) << date;
}

TEST(DateLibrary, MovingDatesCarriesWholeDays)
{
    // Each row is applied forwards and backwards from the same start. In the third, two days and
    // 30 minutes taken from 1 March 2024 01:00 cross the leap day to 28 February 00:30.
    const struct
    {
        int32_t date, time, days, csecs;
        int32_t futureDate, futureTime, pastDate, pastTime;
    } kCases[] = {
        {20231231, 23000000, 0, 360000, 20240101, 0, 20231231, 22000000},
        {20240228, 12000000, 1, 0, 20240229, 12000000, 20240227, 12000000},
        {20240301, 1000000, 0, 8640000 * 2 + 180000, 20240303, 1300000, 20240228, 300000},
        {20000101, 0, 366, 0, 20010101, 0, 19981231, 0},
    };
    for (const auto& c : kCases)
    {
        int32_t date = c.date, time = c.time;
        future_date(&date, &time, c.days, c.csecs);
        EXPECT_EQ(date, c.futureDate) << c.date;
        EXPECT_EQ(time, c.futureTime) << c.date;
        // Both functions change the date and time in place, so the start is restored before going
        // the other way.
        date = c.date;
        time = c.time;
        past_date(&date, &time, c.days, c.csecs);
        EXPECT_EQ(date, c.pastDate) << c.date;
        EXPECT_EQ(time, c.pastTime) << c.date;
    }

    int32_t days = 0, csecs = 0;
    // Days and centiseconds are subtracted separately with no borrow: 1 March less 28 February is
    // 2 days, and 01:00 less 02:00 is minus one hour.
    date_diff(20240301, 1000000, 20240228, 2000000, &days, &csecs);
    EXPECT_EQ(days, 2);
    EXPECT_EQ(csecs, -360000);
}

TEST(DateLibrary, DefaultCenturyAndQuarter)
{
    // Two-digit years up to 50 fall in the 2000s and those from 51 in the 1900s. 101 is year 00,
    // January 1, and dates that already carry a century stay as they are.
    const struct
    {
        int32_t in, out;
    } kCases[] = {{240315, 20240315}, {500101, 20500101},   {510101, 19510101},  {991231, 19991231},
                  {101, 20000101},    {19990101, 19990101}, {20240315, 20240315}};
    for (const auto& c : kCases)
    {
        int32_t date = c.in;
        EXPECT_EQ(default_century(&date), c.out) << c.in;
        EXPECT_EQ(date, c.out) << c.in;
    }
    EXPECT_EQ(default_century(nullptr), 0);
    EXPECT_EQ(year_quarter(20240331), 1);
    EXPECT_EQ(year_quarter(20241001), 4);
}

TEST(DateLibrary, ConversionsInTheLibraryZoneAreUtc)
{
    EXPECT_STREQ(timezone_string(), "+0000");
    int32_t date = 0, time = 0;
    local_to_gmt(19941106, 8493700, &date, &time);
    EXPECT_EQ(date, 19941106);
    EXPECT_EQ(time, 8493700);
    // The start of 1970 converts normally here, although its timer is 0 and timer_to_date gives 0
    // for that. The same date and time also serve as the failure values below.
    gmt_to_local(19700101, 0, &date, &time);
    EXPECT_EQ(date, 19700101);
    EXPECT_EQ(time, 0);
    // mktime carries fields out of range into the next larger one.
    EXPECT_EQ(date_to_timer(19701301, 0), date_to_timer(19710101, 0));
    EXPECT_EQ(date_to_timer(19700132, 0), date_to_timer(19700201, 0));
    EXPECT_EQ(date_to_timer(19700101, 25000000), 25 * 3600);

    // Failures: a timer of 0 is no date; a negative date does not convert; a timer whose year
    // the form cannot hold gives the library's failure values.
    EXPECT_EQ(timer_to_date(0), 0);
    EXPECT_EQ(timer_to_time(0), 0);
    EXPECT_EQ(date_to_timer(-1, 0), 0);
    EXPECT_EQ(timer_to_date(INT64_MAX / 2), 19700101);
    EXPECT_EQ(timer_to_time(INT64_MAX / 2), 0);
    EXPECT_EQ(timer_to_gmdate(-(INT64_MAX / 2)), 19700101);
    gmt_to_local(-5, 0, &date, &time);
    EXPECT_EQ(date, 19700101);
    EXPECT_EQ(time, 0);
    local_to_gmt(20240101, -5, &date, &time);
    EXPECT_EQ(date, 19700101);
    EXPECT_EQ(time, 0);
}

TEST(DateLibrary, TheBadDateInputsGiveDefinedResults)
{
    // For impossible dates only the weekday's range is checked. The other calls are made for their
    // own sake: they must return without crashing, whatever the value.
    for (int32_t date : {0, -1, 99999999, INT32_MAX, INT32_MIN, 20241399, 20240000})
    {
        const int weekday = day_of_week(date);
        EXPECT_GE(weekday, 0) << date;
        EXPECT_LE(weekday, 6) << date;
        (void)julian_date(date);
        (void)week_of_year(date);
        (void)date_to_days(date);
        (void)prev_weekday(date);
        (void)next_weekday(date);
        (void)date_to_timer(date, INT32_MAX);
        (void)time_to_csecs(date);
    }
    EXPECT_EQ(julian_date(20241301), 0);
}

TEST_F(DateLibraryClock, PresentComesFromTheInstalledClock)
{
    g_fakeNow = 1700000000; // 2023-11-14 22:13:20
    EXPECT_EQ(date_now(), 20231114);
    EXPECT_EQ(time_now(), 22132000);
    EXPECT_EQ(date_is_past(20231114, 22131900), 1);
    // The present moment counts as neither past nor, by the strict comparison, earlier than
    // itself; one second before it is past.
    EXPECT_EQ(date_is_past(20231114, 22132000), 0);
    EXPECT_EQ(date_is_future(20231114, 22132100), 1);
    // The date decides before the time does: yesterday at 23:59:59 is not in the future though its
    // time of day is later than now.
    EXPECT_EQ(date_is_future(20231113, 23595999), 0);
    EXPECT_EQ(date_is_future(20231115, 0), 1);

    // A zero date and time first take the present.
    int32_t date = 0, time = 0;
    future_date(&date, &time, 1, 100);
    EXPECT_EQ(date, 20231115);
    EXPECT_EQ(time, 22132100);

    // With no clock installed there is no present, and both functions return 0.
    g_pfnDateLibraryClock = nullptr;
    EXPECT_EQ(date_now(), 0);
    EXPECT_EQ(time_now(), 0);
}
