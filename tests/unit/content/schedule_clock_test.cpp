// A timed schedule entry against the clock's wall time in virtual time, across the spring and
// autumn daylight-saving changes of the clock's rule (the US rule). Python's zoneinfo for New
// York gives the standard-time instants at which the wall clock shows each minute.
#include "Managers.h"
#include "ScheduleManager.h"
#include "content_test_support.h"
#include "mon_services.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace content_test;

namespace
{

// The real clock; the entry's polls are noted with the real-time clock's standard time.
class ClockServices : public RecordingServices
{
  public:
    int GetLocalTime(struct tm* pTime) override { return CScheduleServices::GetLocalTime(pTime); }
    void Poll(uint8_t, uint32_t dwAddress, uint8_t, uint8_t) override
    {
        if (dwAddress != 0x4242)
            return;
        struct tm t;
        memset(&t, 0, sizeof t);
        mon_gettime(&t);
        char text[96];
        snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
                 t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
        fires.push_back(text);
    }
    std::vector<std::string> fires;
};

struct FireRun
{
    std::string start;
    int ticks;
};

// Consecutive firings (every schedule tick) form one run.
std::vector<FireRun> Runs(const std::vector<std::string>& fires, const std::vector<uint64_t>& at)
{
    std::vector<FireRun> runs;
    for (size_t i = 0; i < fires.size(); i++)
    {
        if (i == 0 || at[i] != at[i - 1] + SCHEDULE_TICKS)
            runs.push_back({fires[i], 0});
        runs.back().ticks++;
    }
    return runs;
}

class ScheduleClockTest : public ContentTest
{
};

} // namespace

TEST_F(ScheduleClockTest, ATimedEntryFiresAtItsWallClockMinuteAcrossDaylightSavingChanges)
{
    struct Case
    {
        const char* date;                  // the day the window is looked at (wall clock)
        const char* clock;                 // the window's one minute
        int fromHour, fromMinute, minutes; // the standard time watched
    };
    const Case cases[] = {
        {"2024-03-09", "10:00", 9, 58, 4},  // before the spring change: wall = standard
        {"2024-03-10", "10:00", 8, 58, 64}, // after it: wall = standard + 1 hour
        {"2024-03-10", "02:30", 1, 25, 70}, // the skipped hour: never
        {"2024-11-03", "01:30", 0, 25, 70}, // the repeated hour: twice
        {"2024-11-04", "10:00", 9, 58, 64}, // after the autumn change: wall = standard again
    };
    std::vector<std::string> args;
    for (const Case& c : cases)
    {
        args.push_back(c.date);
        args.push_back(c.clock);
    }
    const std::vector<std::string> reference = RunPython("dst_reference.py", args);
    ASSERT_EQ(reference.size(), std::size(cases));

    ClockServices services;
    auto manager = std::make_unique<CScheduleManager>();
    manager->SetServices(&services);
    manager->m_bScheduleRunning = 1;
    CScheduleEntry* pEntry = nullptr;
    ASSERT_TRUE(RunInThread([&] { ASSERT_EQ(manager->Initialize(), 1); }));

    for (size_t n = 0; n < std::size(cases); n++)
    {
        const Case& c = cases[n];
        int year, month, day, hour, minute;
        sscanf(c.date, "%d-%d-%d", &year, &month, &day);
        sscanf(c.clock, "%d:%d", &hour, &minute);
        manager->m_Entries.RemoveAllOwnerEntries(SCHEDULE_OWNER_USER);
        CScheduleEntry e;
        e.m_byAction = SCHEDULE_ACT_POLL;
        e.m_Action.Poll.byDevice = 5;
        e.m_Action.Poll.dwAddress = 0x4242;
        e.m_byCondition = SCHEDULE_COND_TIME;
        SCHEDULE_TIME_PARAMS& t = e.m_Condition.Time;
        t.byStartHour = t.byStopHour = static_cast<uint8_t>(hour);
        t.byStartMinute = t.byStopMinute = static_cast<uint8_t>(minute);
        t.byStartYear = t.byStopYear = 124;
        t.byStartMonth = 0;
        t.byStartDay = 1;
        t.byStopMonth = 11;
        t.byStopDay = 31;
        t.byWeekdayMask = 0x7F;
        t.dwDayOfMonthMask = 0xFFFFFFFF;
        t.wMonthMask = 0xFFF;
        manager->AddEntry(reinterpret_cast<unsigned char*>(&e));
        pEntry = manager->m_Entries.GetScheduleEntry(manager->m_Entries.GetSize() - 1);
        ASSERT_NE(pEntry, nullptr);

        SetClock(year, month, day, c.fromHour, c.fromMinute, 0);
        services.fires.clear();
        std::vector<uint64_t> at;
        const uint64_t end = static_cast<uint64_t>(c.minutes) * 60 * 100;
        for (uint64_t elapsed = 0; elapsed < end; elapsed += SCHEDULE_TICKS)
        {
            const size_t before = services.fires.size();
            Advance(SCHEDULE_TICKS);
            if (services.fires.size() > before)
                at.push_back(elapsed);
        }
        ASSERT_EQ(at.size(), services.fires.size());
        std::vector<FireRun> runs = Runs(services.fires, at);
        std::istringstream expected(reference[n]);
        std::vector<std::string> starts;
        for (std::string s; expected >> s;)
            if (s != "none")
                starts.push_back(s);
        ASSERT_EQ(runs.size(), starts.size()) << c.date << " " << c.clock << ": " << reference[n];
        for (size_t i = 0; i < runs.size(); i++)
        {
            EXPECT_EQ(runs[i].start, starts[i]) << c.date << " " << c.clock;
            EXPECT_EQ(runs[i].ticks, 120) << "one whole minute of 0.5 s ticks";
        }
    }
}
