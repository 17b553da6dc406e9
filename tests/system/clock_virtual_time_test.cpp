// The clock in the booted firmware as virtual time passes: each daylight-saving change of real
// rules met at its instant (against Python's zoneinfo), the mains discipline on the board's
// line-frequency counter at 50 and 60 Hz, the source chosen from the measured frequency, and
// the time since boot.
#include "firmware_fixture.h"
#include "card_firmware_test.h"

#include "../unit/clock/clock_reference.h"
#include "Managers.h"
#include "daylight_saving.h"

#include <algorithm>
#include <cstring>
#include <map>

using testsupport::InThread;

namespace
{

class ClockInFirmware : public FirmwareTest
{
};

// Runs the mains discipline for the given seconds of controller time, every 50 ticks as the
// schedule engine does.
void Discipline(int seconds)
{
    ASSERT_TRUE(InThread(
        [seconds]
        {
            for (int i = 0; i < seconds * 2; i++)
            {
                g_Peripheral.m_Clock.SyncClock();
                tx_thread_sleep(50);
            }
        }));
}

} // namespace

// For each rule the clock is set a little before each change of its year; as time passes the
// wall clock turns at the same second as zoneinfo's, while standard time and UTC run on.
TEST_F(ClockInFirmware, CrossesEachDaylightSavingChangeAtItsInstant)
{
    Boot();
    CClock& clock = g_Peripheral.m_Clock;
    clock.EnableDaylightSavings(true);
    for (const auto& rule : clock_reference::Rules())
    {
        SetDSTDates(rule.start[0], rule.start[1], rule.start[2], rule.start[3], rule.stop[0], rule.stop[1],
                    rule.stop[2], rule.stop[3]);
        clock.SetTimeZoneOffset(rule.nOffsetMinutes);
        for (int year : {rule.year, rule.year + 1})
        {
            // A step of a year's hours: only the samples around each change.
            const auto lines = clock_reference::Run({"zone", rule.szZone, std::to_string(year), "9000"});
            std::map<int64_t, std::string> expected;
            std::vector<int64_t> changes;
            for (const auto& f : lines)
            {
                if (f[0] == "T")
                    changes.push_back(std::stoll(f[1]));
                else
                    expected[std::stoll(f[1])] = f[2] + "-" + f[3] + "-" + f[4] + " " + f[5] + ":" + f[6] +
                                                 ":" + f[7] + " dst=" + f[8];
            }
            ASSERT_EQ(changes.size(), 2u) << rule.szZone << " " << year;
            for (int64_t change : changes)
            {
                clock.SetGMTime(static_cast<uint32_t>(change - 2));
                for (int64_t utc = change - 1; utc <= change + 1; utc++)
                {
                    Advance(100);
                    struct tm wall;
                    ASSERT_EQ(clock.GetLocalTime(&wall, true), 1);
                    // zoneinfo's fields without leading zeros, ours formatted alike.
                    char ours[64];
                    snprintf(ours, sizeof ours, "%d-%d-%d %d:%d:%d dst=%d", wall.tm_year + 1900,
                             wall.tm_mon + 1, wall.tm_mday, wall.tm_hour, wall.tm_min, wall.tm_sec,
                             wall.tm_isdst);
                    EXPECT_EQ(ours, expected[utc]) << rule.szZone << " at UTC " << utc;
                    EXPECT_EQ(clock.GetGMTime(true), static_cast<uint32_t>(utc));
                    EXPECT_EQ(clock.GetLocalTime(false),
                              static_cast<uint32_t>(utc + rule.nOffsetMinutes * 60));
                }
            }
        }
    }
}

// Automatic source at 60 Hz: the clock then runs by the mains cycles the counter model counts.
// When the mains runs at 50 Hz while the clock counts 60 cycles a second, the clock falls
// behind by the same ratio: it follows the cycles, not the real-time clock's own pace. A clock
// configured for 50 Hz keeps time at 50 Hz.
TEST_F(ClockInFirmware, FollowsTheMainsAt50And60Hz)
{
    Options options;
    options.mains_hz = 60;
    Boot(options);
    CClock& clock = g_Peripheral.m_Clock;
    clock.SetTimeZoneOffset(0);
    clock.EnableDaylightSavings(false);
    clock.SetClockSource(CLOCK_SOURCE_AUTO);
    Advance(300);
    ASSERT_TRUE(InThread([&] { clock.Init(); }));
    EXPECT_EQ(clock.m_byLineFrequency, 60);
    EXPECT_EQ(clock.m_byCurrentClockSource, CLOCK_SOURCE_MAINS_60);

    const uint32_t start = 1784116800u; // 2026-07-15 12:00:00 UTC
    clock.SetGMTime(start);
    Discipline(120);
    EXPECT_NEAR(static_cast<double>(clock.GetGMTime(true)), start + 120.0, 1.0);

    board::set_mains_hz(50);
    const uint32_t slow = clock.GetGMTime(true);
    Discipline(120);
    EXPECT_NEAR(static_cast<double>(clock.GetGMTime(true) - slow), 100.0, 1.0);

    clock.SetClockSource(CLOCK_SOURCE_MAINS_50);
    Advance(300);
    ASSERT_TRUE(InThread([&] { clock.Init(); }));
    EXPECT_EQ(clock.m_byLineFrequency, 50);
    EXPECT_EQ(clock.m_byCurrentClockSource, CLOCK_SOURCE_MAINS_50);
    clock.SetGMTime(start);
    Discipline(120);
    EXPECT_NEAR(static_cast<double>(clock.GetGMTime(true)), start + 120.0, 1.0);
}

// The clock shows whole seconds of the cycles counted since it was set: 3,599 cycles at 60 Hz
// are 59 seconds, 3,600 are 60.
TEST_F(ClockInFirmware, CountsWholeSecondsOfMainsCycles)
{
    Options options;
    options.mains_hz = 60;
    Boot(options);
    CClock& clock = g_Peripheral.m_Clock;
    clock.SetTimeZoneOffset(0);
    clock.SetClockSource(CLOCK_SOURCE_MAINS_60);
    Advance(300);
    ASSERT_TRUE(InThread([&] { clock.Init(); }));
    std::vector<std::pair<uint32_t, uint32_t>> seen; // cycles counted, clock seconds
    ASSERT_TRUE(InThread(
        [&]
        {
            struct tm epoch = {};
            epoch.tm_year = 70;
            epoch.tm_mday = 1;
            clock.SetLTime(&epoch);
            // Close to the boundary first, then every tick across it.
            tx_thread_sleep(5950);
            while (clock.m_dwCycleCount < 3602)
            {
                tx_thread_sleep(1);
                clock.SyncClock();
                seen.emplace_back(clock.m_dwCycleCount, clock.GetGMTime(true));
            }
        }));
    bool saw3599 = false;
    bool saw3600 = false;
    for (const auto& [cycles, seconds] : seen)
    {
        EXPECT_EQ(seconds, cycles / 60) << cycles;
        saw3599 = saw3599 || (cycles == 3599 && seconds == 59);
        saw3600 = saw3600 || (cycles == 3600 && seconds == 60);
    }
    EXPECT_TRUE(saw3599);
    EXPECT_TRUE(saw3600);
}

// The automatic source by the measured frequency: 55-65 cycles 60 Hz, 45-54 50 Hz, else the
// real-time clock; GPS and SNTP choose alike; a configured mains source stays as configured.
TEST_F(ClockInFirmware, SourceFollowsTheMeasuredFrequency)
{
    Boot(); // no mains at first: the counter has never counted
    CClock& clock = g_Peripheral.m_Clock;
    struct Case
    {
        uint8_t configured;
        int hz;
        uint8_t effective;
    };
    const Case cases[] = {
        {0, 0, 1},  {0, 44, 1}, {0, 45, 2}, {0, 49, 2}, {0, 54, 2}, {0, 55, 3}, {0, 60, 3}, {0, 65, 3},
        {0, 66, 1}, {4, 60, 3}, {4, 50, 2}, {5, 60, 3}, {2, 60, 2}, {3, 50, 3}, {1, 60, 1},
    };
    for (const Case& c : cases)
    {
        board::set_mains_hz(c.hz);
        Advance(250);
        clock.SetClockSource(c.configured);
        ASSERT_TRUE(InThread([&] { clock.Init(); }));
        EXPECT_EQ(clock.m_byCurrentClockSource, c.effective) << int(c.configured) << " at " << c.hz << " Hz";
        if (c.configured != CLOCK_SOURCE_RTC)
        {
            EXPECT_EQ(clock.m_byLineFrequency, c.hz) << int(c.configured) << " at " << c.hz << " Hz";
        }
    }
    EXPECT_EQ(clock.m_bSNTPEnabled, 1) << "SNTP as the source switches the client on";
}

// The time since boot counts ticks, milliseconds and seconds from when its timer was made.
TEST_F(ClockInFirmware, CountsTheTimeSinceBoot)
{
    Boot();
    CClock& clock = g_Peripheral.m_Clock;
    UINT status = 99;
    txhost::with_cpu([&] { status = clock.Boot(); });
    ASSERT_EQ(status, static_cast<UINT>(TX_SUCCESS));
    Advance(250);
    EXPECT_EQ(clock.m_dwTicksSinceBoot, 250u);
    EXPECT_EQ(clock.m_wMillisecondsSinceBoot, 500u);
    EXPECT_EQ(clock.m_dwSecondsSinceBoot, 2u);
    Advance(750);
    EXPECT_EQ(clock.m_dwTicksSinceBoot, 1000u);
    EXPECT_EQ(clock.m_wMillisecondsSinceBoot, 0u);
    EXPECT_EQ(clock.m_dwSecondsSinceBoot, 10u);
    const auto objects = txhost::created_objects();
    EXPECT_NE(std::find(objects.begin(), objects.end(), "timer:Time Since Last Boot Counter"), objects.end());
}
