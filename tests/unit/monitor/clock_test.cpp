// The real-time clock: calendar conversions against Python's time module, the stored offset,
// and the clock following virtual time.
#include "file_tools.h"
#include "monitor_fixture.h"
#include "monitor_rtc.h"
#include "process_tools.h"

#include <cstdio>
#include <sstream>

// One script run prints the eight fields of each value, in list order, and the loop reads them
// back in that order. Each value is then converted back, so both directions are checked.
TEST(MonitorCalendar, ConversionsAgreeWithPythonsGmtime)
{
    // Edges of days, leap years and integer widths: 951782400 begins 29 February 2000, while
    // 4107542399 and 4107542400 lie either side of the step from 28 February to 1 March 2100,
    // which has no leap day. Negative values fall before 1970.
    std::vector<int64_t> values = {0,          59,         86399,      86400,      951782399,  951782400,
                                   951868800,  978307199,  1709294400, 2147483647, 2147483648, 4102444799,
                                   4107542399, 4107542400, 4294967295, -1,         -86401,     -2208988800};
    // A fixed seed makes the 300 further values the same on every run. They range from -2000000000
    // to 5999999999.
    uint64_t x = 88172645463325252ull;
    for (int i = 0; i < 300; i++)
    {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        values.push_back(static_cast<int64_t>(x % 8000000000ull) - 2000000000);
    }
    std::ostringstream list;
    for (int64_t v : values)
        list << v << ",";
    // Python counts months and year days from 1 and weekdays from Monday = 0, so the script shifts
    // them to struct tm's ranges: Sunday, 6, becomes (6 + 1) % 7 = 0.
    const std::string script =
        "import time\nfor s in [" + list.str() +
        "]:\n t = time.gmtime(s)\n print(t.tm_sec, t.tm_min, t.tm_hour, t.tm_mday, t.tm_mon - 1, "
        "t.tm_year - 1900, (t.tm_wday + 1) % 7, t.tm_yday - 1)\n";
    // The process id keeps test processes running at the same time from sharing a script.
    const std::string path =
        testsupport::ScratchRoot() + "/monitor-calendar-" + std::to_string(getpid()) + ".py";
    WriteFile(path, script);
    std::string output;
    testsupport::Shell(testsupport::PythonPath() + " " + path, &output, false);
    std::istringstream expected(output);
    // Removed before the comparisons, so a failed assertion cannot leave it behind.
    std::remove(path.c_str());
    for (int64_t v : values)
    {
        int f[8];
        for (int& field : f)
            expected >> field;
        // Stops at once if the script failed or printed too little, instead of comparing against
        // fields that were not read.
        ASSERT_TRUE(expected) << "no reference for " << v;
        struct tm t;
        monhost::seconds_to_tm(v, &t);
        const int got[8] = {t.tm_sec, t.tm_min,  t.tm_hour, t.tm_mday,
                            t.tm_mon, t.tm_year, t.tm_wday, t.tm_yday};
        for (int k = 0; k < 8; k++)
            EXPECT_EQ(got[k], f[k]) << v << " field " << k;
        EXPECT_EQ(t.tm_isdst, 0);
        EXPECT_EQ(monhost::tm_to_seconds(&t), v);
    }
}

TEST(MonitorCalendar, FieldsOutOfRangeCarryOver)
{
    struct tm a = {}, b = {};
    // tm_mon counts from 0, so 12 is one past December and must equal January of the next year.
    a.tm_year = 124, a.tm_mon = 12, a.tm_mday = 1; // month 13 of 2024
    b.tm_year = 125, b.tm_mon = 0, b.tm_mday = 1;
    EXPECT_EQ(monhost::tm_to_seconds(&a), monhost::tm_to_seconds(&b));
    a = {}, b = {};
    a.tm_year = 124, a.tm_mon = 2, a.tm_mday = 0; // day 0 of March 2024
    b.tm_year = 124, b.tm_mon = 1, b.tm_mday = 29;
    EXPECT_EQ(monhost::tm_to_seconds(&a), monhost::tm_to_seconds(&b));
}

using MonitorClock = MonitorTest;

TEST_F(MonitorClock, TheClockStartsAtUtcAndFollowsVirtualTime)
{
    struct tm t = {};
    ASSERT_EQ(mon_gettime(&t), 0);
    EXPECT_EQ(monhost::tm_to_seconds(&t), kTestEpoch);
    txhost::start_scheduler();
    txhost::advance(6000); // 60 s
    ASSERT_EQ(mon_gettime(&t), 0);
    EXPECT_EQ(monhost::tm_to_seconds(&t), kTestEpoch + 60);
    EXPECT_EQ(mon_gettime(nullptr), -1);
}

TEST_F(MonitorClock, SettingTheClockStoresAnOffsetThatSurvivesARestart)
{
    struct tm set = {};
    set.tm_year = 2031 - 1900, set.tm_mon = 0, set.tm_mday = 2, set.tm_hour = 3, set.tm_min = 4,
    set.tm_sec = 5;
    set.tm_isdst = 1; // the clock keeps standard time; the flag does not move it
    ASSERT_EQ(mon_settime(&set), 0);
    struct tm now = {};
    mon_gettime(&now);
    EXPECT_EQ(monhost::tm_to_seconds(&now), monhost::tm_to_seconds(&set));
    EXPECT_EQ(now.tm_isdst, 0);
    txhost::start_scheduler();
    txhost::advance(250); // 2.5 s
    ASSERT_TRUE(restart_monitor());
    mon_gettime(&now);
    // The 2.5 s that passed count as 2 whole seconds, and the set time still applies after the
    // restart.
    EXPECT_EQ(monhost::tm_to_seconds(&now), monhost::tm_to_seconds(&set) + 2);
    // New files are stamped with host UTC, not with the clock.
    ASSERT_EQ(add_text("F", "x"), 0);
    // The stamp is the test epoch plus the same 2 s, not a time in 2031, so setting the clock
    // leaves file times alone.
    EXPECT_EQ(tfshdr_mtime(mon_tfsstat("F")), static_cast<uint32_t>(kTestEpoch + 2));
}
