// The clock on the boot monitor's real-time clock: local wall-clock, local standard and UTC
// forms checked against Python's zoneinfo for real daylight-saving rules, the conversions
// against Python's gmtime, setting the time, the internet time and the source settings.
#include "Clock.h"
#include "clock_reference.h"

#include "Managers.h"
#include "board.h"
#include "date_library.h"
#include "firmware_state.h"
#include "scratch_monitor.h"
#include "daylight_saving.h"
#include "mon_services.h"
#include "monitor.h"
#include "tx_host.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace
{

// 2026-03-01 12:00:00 UTC: the real-time clock's base at tick 0.
constexpr int64_t kEpoch = 1772366400;

class ClockTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        txhost::reset_for_tests();
        MonitorSettings monitor;
        monitor.virtual_epoch = kEpoch;
        monitor.stdout_writer = [](const char*, size_t) {};
        ASSERT_TRUE(m_scratch.Start(monitor, "clock-test"));
        m_dir = m_scratch.Dir();
        board::Settings board;
        board.serial.ptys = false;
        board.state_dir = m_dir;
        board.card_present = false;
        board::start(board);
        // The rule every controller starts with: second Sunday of March to first of November.
        SetDSTDates(3, 8, 2, 0, 11, 1, 2, 0);
    }

    void TearDown() override
    {
        board::stop();
        m_scratch.Stop();
        txhost::reset_for_tests();
    }

    // The real-time clock set to the given local standard time.
    static void SetRtc(int year, int month, int day, int hour, int minute, int second)
    {
        ASSERT_EQ(testsupport::SetMonitorClock(year, month, day, hour, minute, second), 0);
    }

    static std::string Fields(const struct tm& t)
    {
        char text[64];
        snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d dst=%d", t.tm_year + 1900, t.tm_mon + 1,
                 t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, t.tm_isdst);
        return text;
    }

    std::string m_dir;
    testsupport::ScratchMonitor m_scratch;
};

} // namespace

// Through a year and around every change, for each rule: the wall clock, the
// standard seconds, UTC and the offset with the daylight-saving hour agree with zoneinfo.
TEST_F(ClockTest, LocalStandardAndUtcAgreeWithZoneinfoAllYearRound)
{
    for (const auto& rule : clock_reference::Rules())
    {
        SetDSTDates(rule.start[0], rule.start[1], rule.start[2], rule.start[3], rule.stop[0], rule.stop[1],
                    rule.stop[2], rule.stop[3]);
        CClock clock;
        clock.SetTimeZoneOffset(rule.nOffsetMinutes);
        {
            // Every 13 hours meets every hour of the day in the course of the year.
            const auto lines = clock_reference::Run({"zone", rule.szZone, std::to_string(rule.year), "13"});
            int transitions = 0;
            int samples = 0;
            for (const auto& f : lines)
            {
                if (f[0] == "T")
                {
                    transitions++;
                    continue;
                }
                ASSERT_EQ(f.size(), 10u);
                samples++;
                const uint32_t utc = static_cast<uint32_t>(std::stoll(f[1]));
                char expected[64];
                snprintf(expected, sizeof expected, "%04d-%02d-%02d %02d:%02d:%02d dst=%d", std::stoi(f[2]),
                         std::stoi(f[3]), std::stoi(f[4]), std::stoi(f[5]), std::stoi(f[6]), std::stoi(f[7]),
                         std::stoi(f[8]));
                const int offset = std::stoi(f[9]);

                clock.SetGMTime(utc);
                struct tm wall;
                ASSERT_EQ(clock.GetLocalTime(&wall, true), 1);
                ASSERT_EQ(Fields(wall), expected) << rule.szZone << " at UTC " << utc;
                EXPECT_EQ(Fields(clock.m_tmLastLocal), expected);
                EXPECT_EQ(clock.GetGMTime(true), utc) << rule.szZone;
                EXPECT_EQ(clock.GetLocalTime(false), utc + rule.nOffsetMinutes * 60) << rule.szZone;
                EXPECT_EQ(clock.GetDSTimeZoneOffset(), offset) << rule.szZone << " at UTC " << utc;
                EXPECT_EQ(clock.IsDaylightSavings(nullptr), std::stoi(f[8])) << rule.szZone;
            }
            EXPECT_EQ(transitions, 2) << rule.szZone;
            EXPECT_GT(samples, 600);
        }
    }
}

// The rule's own example: UTC-5, 10:00:00 standard time on a summer day.
TEST_F(ClockTest, SummerMorningInUtcMinusFive)
{
    CClock clock;
    clock.SetTimeZoneOffset(-300);
    SetRtc(2026, 7, 15, 10, 0, 0);
    struct tm wall;
    ASSERT_EQ(clock.GetLocalTime(&wall, false), 1);
    EXPECT_EQ(Fields(wall), "2026-07-15 11:00:00 dst=1");
    EXPECT_EQ(clock.GetLocalTime(false), 1784109600u); // 2026-07-15 10:00:00 as if UTC
    EXPECT_EQ(clock.GetGMTime(false), 1784127600u);    // 2026-07-15 15:00:00 UTC
    EXPECT_EQ(clock.GetTimeZoneOffset(), -300);
    EXPECT_EQ(clock.GetDSTimeZoneOffset(), -240);
    EXPECT_EQ(clock.GetLocalTime(nullptr, false), 0);
}

// With daylight saving off the wall clock is the real-time clock all year.
TEST_F(ClockTest, WithoutDaylightSavingTheWallClockIsTheRealTimeClock)
{
    CClock clock;
    clock.SetTimeZoneOffset(-300);
    clock.EnableDaylightSavings(false);
    for (int month = 1; month <= 12; month++)
    {
        SetRtc(2026, month, 15, 10, 0, 0);
        struct tm rtc = {};
        mon_gettime(&rtc);
        struct tm wall;
        clock.GetLocalTime(&wall, true);
        EXPECT_EQ(Fields(wall), Fields(rtc)) << month;
        EXPECT_EQ(clock.IsDaylightSavings(&rtc), 0);
        EXPECT_EQ(clock.GetDSTimeZoneOffset(), -300);
    }
}

// SetGMTime adds the offset; SetLTime takes standard time (its daylight-saving flag cleared)
// and returns its seconds.
TEST_F(ClockTest, SettingTheTimeSetsTheRealTimeClockInStandardTime)
{
    CClock clock;
    clock.SetTimeZoneOffset(60);
    EXPECT_EQ(clock.SetGMTime(1784116800u), 0); // 2026-07-15 12:00:00 UTC
    struct tm rtc = {};
    mon_gettime(&rtc);
    EXPECT_EQ(Fields(rtc), "2026-07-15 13:00:00 dst=0");
    EXPECT_EQ(clock.m_dwBaseTime, 1784120400u);

    struct tm set = {};
    set.tm_year = 2026 - 1900;
    set.tm_mon = 11;
    set.tm_mday = 31;
    set.tm_hour = 23;
    set.tm_min = 59;
    set.tm_sec = 58;
    set.tm_isdst = 1;
    EXPECT_EQ(clock.SetLTime(&set), 1798761598u); // 2026-12-31 23:59:58 as if UTC
    EXPECT_EQ(set.tm_isdst, 0);
    mon_gettime(&rtc);
    EXPECT_EQ(Fields(rtc), "2026-12-31 23:59:58 dst=0");
    EXPECT_EQ(clock.GetGMTime(true), 1798761598u - 3600);
    // A later zone change moves UTC, not the real-time clock.
    clock.SetTimeZoneOffset(-120);
    EXPECT_EQ(clock.GetGMTime(true), 1798761598u + 7200);
    mon_gettime(&rtc);
    EXPECT_EQ(Fields(rtc), "2026-12-31 23:59:58 dst=0");
}

// Seconds to calendar fields over the whole unsigned range, against Python's gmtime.
TEST_F(ClockTest, ConvertSecondsToStructMatchesGmtime)
{
    std::vector<std::string> seconds = {"0",          "59",         "86399",      "951782400",
                                        "951868799",  "978307199",  "1709164800", "2147483647",
                                        "2147483648", "4107542399", "4107542400", "4294967295"};
    for (uint64_t s = 12345; s < 4294967296ull; s += 97654321)
        seconds.push_back(std::to_string(s));
    std::vector<std::string> args = {"gmtime"};
    args.insert(args.end(), seconds.begin(), seconds.end());
    const auto lines = clock_reference::Run(args);
    ASSERT_EQ(lines.size(), seconds.size());
    CClock clock;
    for (size_t i = 0; i < seconds.size(); i++)
    {
        struct tm t;
        ASSERT_EQ(clock.ConvertSecondsToStruct(static_cast<uint32_t>(std::stoull(seconds[i])), &t), 1);
        const auto& f = lines[i];
        EXPECT_EQ(t.tm_year + 1900, std::stoi(f[0])) << seconds[i];
        EXPECT_EQ(t.tm_mon + 1, std::stoi(f[1])) << seconds[i];
        EXPECT_EQ(t.tm_mday, std::stoi(f[2])) << seconds[i];
        EXPECT_EQ(t.tm_hour, std::stoi(f[3])) << seconds[i];
        EXPECT_EQ(t.tm_min, std::stoi(f[4])) << seconds[i];
        EXPECT_EQ(t.tm_sec, std::stoi(f[5])) << seconds[i];
        EXPECT_EQ(t.tm_wday, std::stoi(f[6])) << seconds[i];
        EXPECT_EQ(t.tm_yday, std::stoi(f[7])) << seconds[i];
        EXPECT_EQ(t.tm_isdst, 0);
    }
    EXPECT_EQ(clock.ConvertSecondsToStruct(0, nullptr), 0);
}

// "%Q" is the internet time of UTC now; any other format goes to strftime2.
TEST_F(ClockTest, InternetTimeAndTimeDateFields)
{
    CClock clock;
    clock.SetTimeZoneOffset(-300);
    const std::vector<uint32_t> moments = {1784156400u, 1784113200u, 1784109600u, 1784109686u,
                                           1784196000u - 1};
    std::vector<std::string> args = {"beats"};
    for (uint32_t m : moments)
        args.push_back(std::to_string(m));
    const auto beats = clock_reference::Run(args);
    ASSERT_EQ(beats.size(), moments.size());
    EXPECT_EQ(beats[0][0], "0");   // 23:00:00 UTC
    EXPECT_EQ(beats[1][0], "500"); // 11:00:00 UTC
    for (size_t i = 0; i < moments.size(); i++)
    {
        clock.SetGMTime(moments[i]);
        EXPECT_EQ(std::to_string(clock.GetInternetTime()), beats[i][0]) << moments[i];
        char out[16];
        memset(out, 'x', sizeof out);
        const uint32_t n = clock.GetTimeDateField(0, "%Q and the rest", out, sizeof out, nullptr);
        EXPECT_EQ(std::string(out), beats[i][0]);
        EXPECT_EQ(n, beats[i][0].size());
    }
    struct tm t = {};
    t.tm_mday = 5;
    t.tm_mon = 2;
    char out[32];
    EXPECT_EQ(clock.GetTimeDateField(7, "%#d.%#m", out, sizeof out, &t), 3u);
    EXPECT_STREQ(out, "5.3");
    EXPECT_EQ(clock.GetTimeDateField(0, "%Q", out, 0, &t), 0u);
}

TEST_F(ClockTest, ClockSourceKeepsKnownValuesAndSntpSwitchesSntpOn)
{
    struct Case
    {
        unsigned char value;
        uint8_t stored;
        uint8_t sntp;
    };
    const Case cases[] = {{0, 0, 0}, {1, 1, 0}, {2, 2, 0}, {3, 3, 0},
                          {4, 4, 0}, {5, 5, 1}, {6, 1, 0}, {255, 1, 0}};
    for (const Case& c : cases)
    {
        CClock clock;
        EXPECT_EQ(clock.m_byClockSource, 1);
        EXPECT_EQ(clock.SetClockSource(c.value), 1);
        EXPECT_EQ(clock.m_byClockSource, c.stored) << int(c.value);
        EXPECT_EQ(clock.m_bSNTPEnabled, c.sntp) << int(c.value);
    }
}

// A fresh clock: source 1, daylight saving on, zone 0, no server names, SNTP every 600 polls.
TEST_F(ClockTest, ConstructionDefaults)
{
    CClock clock;
    EXPECT_EQ(clock.m_byCurrentClockSource, 1);
    EXPECT_EQ(clock.m_bDaylightSavings, 1);
    EXPECT_EQ(clock.m_nTimeZoneOffset, 0);
    EXPECT_STREQ(clock.m_szTimeServer1, "");
    EXPECT_STREQ(clock.m_szTimeServer2, "");
    EXPECT_EQ(clock.m_SNTPClient.m_dwPollPeriod, 600u);
    EXPECT_EQ(clock.m_bSNTPEnabled, 0);
}

// The date library's present is the controller's local standard time.
TEST_F(ClockTest, DateLibraryReadsLocalStandardTime)
{
    g_Peripheral.m_Clock.SetTimeZoneOffset(-300);
    g_Peripheral.m_Clock.EnableDaylightSavings(true);
    SetRtc(2026, 7, 15, 10, 20, 30);
    EXPECT_EQ(date_now(), 20260715);
    EXPECT_EQ(time_now(), 10203000);
}
