// The automatic reboot: due on the start date and every "frequencydays" days after it, at the
// first check within 60 s after the reset time (the day arithmetic checked with Python's
// datetime), whatever the DST flag; never without an interval; and not again after a restart
// within the window.
#include "boot_support.h"

using namespace boot_test;

namespace
{

class AutoRebootTest : public BootUnitTest
{
  protected:
    void SetUp() override
    {
        BootUnitTest::SetUp();
        // Start 1/1/24 at 3:00, every 7 days, as the reader stores "AUTORESET".
        struct tm& reset = g_SystemManager.m_tmAutoReset;
        reset.tm_mon = 0;
        reset.tm_mday = 1;
        reset.tm_year = 124;
        reset.tm_hour = 3;
        reset.tm_min = 0;
        g_SystemManager.m_nFrequencyDays = 7;
    }

    // Checks at the wall time "YYYY-MM-DD HH:MM:SS": 1 when the restart was asked for (and
    // logged with type 2).
    int Check(const std::string& when, int dst = 0)
    {
        struct tm now = {};
        sscanf(when.c_str(), "%d-%d-%d %d:%d:%d", &now.tm_year, &now.tm_mon, &now.tm_mday, &now.tm_hour,
               &now.tm_min, &now.tm_sec);
        now.tm_year -= 1900;
        now.tm_mon -= 1;
        now.tm_isdst = dst;
        const int nLogged = CountLogged();
        int result = -1;
        // A restart parks a calling thread for ever: the check runs where the monitor returns.
        txhost::with_cpu([&] { result = g_SystemManager.CheckAutoReboot(&now); });
        EXPECT_EQ(CountLogged() - nLogged, result) << "one type 2 entry per restart";
        return result;
    }

    static int CountLogged()
    {
        int n = 0;
        for (const std::string& line : RecentLog())
            n += line == "2 AUTO RESET TRIGGERED" ? 1 : 0;
        return n;
    }
};

} // namespace

TEST_F(AutoRebootTest, IsDueOnMultiplesOfTheIntervalWithinAMinuteOfTheTime)
{
    txhost::advance(5 * 60 * 100); // the controller has run for a while
    const std::vector<std::string> cases = {
        "2024-01-01 03:00:00", "2024-01-01 03:00:59", "2024-01-01 03:01:00", "2024-01-01 03:01:01",
        "2024-01-01 02:59:59", "2024-01-08 03:00:30", "2024-01-08 03:01:01", "2024-01-09 03:00:30",
        "2023-12-31 03:00:30", "2023-12-25 03:00:00", "2024-02-26 03:00:10", "2024-02-29 03:00:10",
        "2024-03-04 03:00:10", "2025-01-06 03:00:45", "2025-01-07 03:00:45", "2024-07-01 03:00:20",
    };
    std::vector<std::string> args = {"reboot", "2024-01-01 03:00", "7"};
    args.insert(args.end(), cases.begin(), cases.end());
    const auto expected = Python("boot_reference.py", args);
    ASSERT_EQ(expected.size(), cases.size());
    int due = 0;
    for (size_t i = 0; i < cases.size(); i++)
    {
        EXPECT_EQ(Check(cases[i]), std::stoi(expected[i])) << cases[i];
        EXPECT_EQ(Check(cases[i], 1), std::stoi(expected[i])) << cases[i] << " with the DST flag";
        due += std::stoi(expected[i]);
    }
    EXPECT_GE(due, 4) << "the table holds due and not-due times";
    ASSERT_TRUE(monitor_restart_request().has_value());
    EXPECT_EQ(monitor_restart_request()->kind, MonitorRestartKind::Restart);
    EXPECT_EQ(monitor_restart_request()->reason, 1);
}

// Without an interval (or with any part of the time missing) there is never a reboot.
TEST_F(AutoRebootTest, NeedsTheWholeSetting)
{
    txhost::advance(5 * 60 * 100);
    g_SystemManager.m_nFrequencyDays = -1;
    EXPECT_EQ(Check("2024-01-08 03:00:30"), 0);
    g_SystemManager.m_nFrequencyDays = 7;
    g_SystemManager.m_tmAutoReset.tm_min = -1;
    EXPECT_EQ(Check("2024-01-08 03:00:30"), 0);
    g_SystemManager.m_tmAutoReset.tm_min = 0;
    EXPECT_EQ(Check("2024-01-08 03:00:30"), 1);
}

// A controller that came up after today's reset time had its reboot: a check later in the window
// does not restart it again, one that ran since before the reset time does.
TEST_F(AutoRebootTest, ARestartInsideTheWindowIsNotRepeated)
{
    txhost::advance(20 * 100); // up for 20 s
    EXPECT_EQ(Check("2024-01-08 03:00:30"), 0) << "started at 03:00:10, after the reset time";
    EXPECT_EQ(Check("2024-01-08 03:00:15"), 1) << "started at 02:59:55, before it";
}
