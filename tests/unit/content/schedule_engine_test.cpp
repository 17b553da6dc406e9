// The schedule engine: every condition, every action (through the services the engine reaches
// the other subsystems with), the system entries and their periods, the nightly flash check,
// stopping a schedule, and the lock order between the schedule, the playlist and shared
// buffer 1.
#include "Managers.h"
#include "ScheduleManager.h"
#include "calendar.h"
#include "content_test_support.h"
#include "shared_buffers.h"
#include "tx_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace content_test;

namespace
{

// Fixture for one schedule manager wired to recording services instead of the real subsystems. A
// test adds entries with Add, changes the inputs in m_services, runs ticks, and then reads the
// recorded calls, the entry states and the global playlist.
class ScheduleEngineTest : public ContentTest
{
  protected:
    // The base SetUp comes first because the later steps put files in flash and run kernel
    // threads. m_bScheduleRunning is set by hand because user entries, the default owner in Add,
    // do not act without a running schedule. The three files must exist because a run-message
    // entry whose file is missing inserts nothing. The playlist is global, so entries from an
    // earlier test are removed here.
    void SetUp() override
    {
        ContentTest::SetUp();
        m_manager = std::make_unique<CScheduleManager>();
        m_manager->SetServices(&m_services);
        m_manager->m_bScheduleRunning = 1;
        SetNow(2024, 6, 3, 12, 0, 0);
        for (const char* name : {"A.FYM", "B.FYM", "C.FYM"})
            PutFlashFile(name, "x");
        ASSERT_TRUE(RunInThread([] { g_PlaylistManager.RemoveAllEntries(); }));
    }

    // Sets the wall time that the engine reads through the services. The weekday has to be worked
    // out because the weekday masks are tested against tm_wday.
    void SetNow(int year, int month, int day, int hour, int minute, int second)
    {
        struct tm& t = m_services.now;
        t = testsupport::CalendarTime(year, month, day, hour, minute, second);
        // Day of the week by Sakamoto's rule (0 = Sunday).
        static const int kOffsets[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
        // January and February count as part of the year before, so that a leap day falls at the
        // end of the counted year. For 3 June 2024 the sum is 2024 + 506 - 20 + 5 + 3 + 3 = 2521,
        // and 2521 % 7 = 1, a Monday.
        const int y = month < 3 ? year - 1 : year;
        t.tm_wday = (y + y / 4 - y / 100 + y / 400 + kOffsets[month - 1] + day) % 7;
    }

    // Builds an entry on the stack, lets fill complete it, and hands its bytes to AddEntry. The
    // returned pointer is to the entry stored last in the manager's list, so a test can change its
    // condition or read its state afterwards. Do not keep it across a removal: entries behind a
    // removed one move up.
    CScheduleEntry* Add(uint8_t action, uint8_t condition,
                        const std::function<void(CScheduleEntry&)>& fill = {},
                        uint8_t owner = SCHEDULE_OWNER_USER)
    {
        CScheduleEntry e;
        e.m_byAction = action;
        e.m_byCondition = condition;
        e.m_byOwner = owner;
        if (fill)
            fill(e);
        EXPECT_EQ(m_manager->AddEntry(reinterpret_cast<unsigned char*>(&e)), 1);
        return m_manager->m_Entries.GetScheduleEntry(m_manager->m_Entries.GetSize() - 1);
    }

    // Runs schedule ticks in a kernel thread.
    void Ticks(int n)
    {
        // CheckSchedule is called directly, so n ticks pass without waiting for the schedule's own
        // timer. It runs in a kernel thread because the actions reach the playlist and other parts
        // that use kernel locks.
        ASSERT_TRUE(RunInThread(
            [&]
            {
                for (int i = 0; i < n; i++)
                    m_manager->CheckSchedule();
            }));
    }

    // Whether the condition holds now: an OUT action's state follows it.
    int Holds(CScheduleEntry* p)
    {
        // Evaluating the entry also carries out its action, so this helper is meant for OUT
        // entries, whose state is 1 after a true condition and 0 after a false one. It goes past
        // CheckSchedule and therefore leaves m_dwTickCount alone.
        struct tm now = m_services.now;
        m_manager->CheckScheduleEntry(p, &now);
        return p->m_byState;
    }

    // Lists the playlist in order, separated by spaces, with a star after entries owned by the
    // schedule, for example "C.FYM A.FYM*". The walk ends at the first null entry; the rotating
    // entry has an index of its own and does not appear here.
    static std::string PlaylistNames()
    {
        std::string s;
        for (int i = 0; g_PlaylistManager.GetEntry(i) != nullptr; i++)
        {
            const CPlaylistEntry* e = reinterpret_cast<CPlaylistEntry*>(g_PlaylistManager.GetEntry(i));
            s += std::string(i ? " " : "") + e->m_szName + (e->m_byOwn ? "*" : "");
        }
        return s;
    }

    // Declared before m_manager on purpose: members are destroyed in reverse order, so the
    // services outlive the manager that holds a pointer to them.
    RecordingServices m_services;
    std::unique_ptr<CScheduleManager> m_manager;
};

// Sets the daily window and opens everything else, so that only the time of day decides. Months
// count from 0 and years from 1900, which makes the range 1 January 2000 to 31 December 2100; the
// masks have the bits of every weekday, day and month set.
void TimeWindow(CScheduleEntry& e, int h1, int m1, int h2, int m2)
{
    SCHEDULE_TIME_PARAMS& t = e.m_Condition.Time;
    t.byStartHour = static_cast<uint8_t>(h1);
    t.byStartMinute = static_cast<uint8_t>(m1);
    t.byStopHour = static_cast<uint8_t>(h2);
    t.byStopMinute = static_cast<uint8_t>(m2);
    t.byStartMonth = 0;
    t.byStartDay = 1;
    t.byStartYear = 100;
    t.byStopMonth = 11;
    t.byStopDay = 31;
    t.byStopYear = 200;
    t.byWeekdayMask = 0x7F;
    t.dwDayOfMonthMask = 0xFFFFFFFF;
    t.wMonthMask = 0xFFF;
}

} // namespace

// One OUT entry is rewritten for each case and evaluated at the case's time. A time condition
// holds when the minute, the date range and the three masks all agree, so each false case breaks
// one of them.
TEST_F(ScheduleEngineTest, TimeConditionsCoverTheWindowTheDatesAndTheMasks)
{
    struct Case
    {
        const char* what;
        int h1, m1, h2, m2;
        int y1, mo1, d1, y2, mo2, d2; // calendar dates of the range
        // Masks for weekday, day of the month and month. dom is an int so that -1 can stand for
        // every day; the cast further down turns it into 0xFFFFFFFF.
        int dow, dom, moy;
        int year, month, day, hour, minute;
        int expected;
    };
    // Both ends of the window are included: 22:00 and 23:59 hold, 21:59 does not. Start and stop
    // dates are compared as whole dates, so 1 January 2024 lies between 30 December 2023 and 2
    // January 2024 although its day and month are smaller than the start's. Mask bits for days and
    // months start at 0 for the first: 0x4 is day 3, 0x8 is day 4, and 0xFDF lacks bit 5, June.
    const Case cases[] = {
        {"window end", 22, 0, 23, 59, 2000, 1, 1, 2099, 12, 31, 0x7F, -1, 0xFFF, 2024, 6, 3, 23, 59, 1},
        {"window after midnight",
         22,
         0,
         23,
         59,
         2000,
         1,
         1,
         2099,
         12,
         31,
         0x7F,
         -1,
         0xFFF,
         2024,
         6,
         4,
         0,
         0,
         0},
        {"window start", 22, 0, 23, 59, 2000, 1, 1, 2099, 12, 31, 0x7F, -1, 0xFFF, 2024, 6, 3, 22, 0, 1},
        {"before the window",
         22,
         0,
         23,
         59,
         2000,
         1,
         1,
         2099,
         12,
         31,
         0x7F,
         -1,
         0xFFF,
         2024,
         6,
         3,
         21,
         59,
         0},
        {"a window across midnight is never true",
         22,
         0,
         2,
         0,
         2000,
         1,
         1,
         2099,
         12,
         31,
         0x7F,
         -1,
         0xFFF,
         2024,
         6,
         3,
         23,
         0,
         0},
        {"date range across the new year",
         0,
         0,
         23,
         59,
         2023,
         12,
         30,
         2024,
         1,
         2,
         0x7F,
         -1,
         0xFFF,
         2024,
         1,
         1,
         12,
         0,
         1},
        {"day before the range",
         0,
         0,
         23,
         59,
         2023,
         12,
         30,
         2024,
         1,
         2,
         0x7F,
         -1,
         0xFFF,
         2023,
         12,
         29,
         12,
         0,
         0},
        {"first day", 0, 0, 23, 59, 2023, 12, 30, 2024, 1, 2, 0x7F, -1, 0xFFF, 2023, 12, 30, 0, 0, 1},
        {"last day", 0, 0, 23, 59, 2023, 12, 30, 2024, 1, 2, 0x7F, -1, 0xFFF, 2024, 1, 2, 23, 59, 1},
        {"day after", 0, 0, 23, 59, 2023, 12, 30, 2024, 1, 2, 0x7F, -1, 0xFFF, 2024, 1, 3, 0, 0, 0},
        // 3 June 2024 is a Monday (bit 1).
        {"weekday set", 0, 0, 23, 59, 2000, 1, 1, 2099, 12, 31, 0x02, -1, 0xFFF, 2024, 6, 3, 12, 0, 1},
        {"weekday clear", 0, 0, 23, 59, 2000, 1, 1, 2099, 12, 31, 0x7D, -1, 0xFFF, 2024, 6, 3, 12, 0, 0},
        {"Sunday is bit 0", 0, 0, 23, 59, 2000, 1, 1, 2099, 12, 31, 0x01, -1, 0xFFF, 2024, 6, 2, 12, 0, 1},
        {"day of month set", 0, 0, 23, 59, 2000, 1, 1, 2099, 12, 31, 0x7F, 0x4, 0xFFF, 2024, 6, 3, 12, 0, 1},
        {"day of month clear",
         0,
         0,
         23,
         59,
         2000,
         1,
         1,
         2099,
         12,
         31,
         0x7F,
         0x8,
         0xFFF,
         2024,
         6,
         3,
         12,
         0,
         0},
        {"day 31 is bit 30", 0,     0,    23, 59, 2000, 1, 1, 2099, 12, 31, 0x7F,
         0x40000000,         0xFFF, 2024, 5,  31, 12,   0, 1},
        {"January is bit 0", 0, 0, 23, 59, 2000, 1, 1, 2099, 12, 31, 0x7F, -1, 0x001, 2024, 1, 8, 12, 0, 1},
        {"month clear", 0, 0, 23, 59, 2000, 1, 1, 2099, 12, 31, 0x7F, -1, 0xFDF, 2024, 6, 3, 12, 0, 0},
    };
    CScheduleEntry* p = Add(SCHEDULE_ACT_OUT, SCHEDULE_COND_TIME);
    for (const Case& c : cases)
    {
        TimeWindow(*p, c.h1, c.m1, c.h2, c.m2);
        SCHEDULE_TIME_PARAMS& t = p->m_Condition.Time;
        // The table holds calendar dates, while the entry counts years from 1900 and months from
        // 0: 30 December 2023 is stored as 123, 11, 30. The year must fit in one byte, and 2099
        // gives 199.
        t.byStartYear = static_cast<uint8_t>(c.y1 - 1900);
        t.byStartMonth = static_cast<uint8_t>(c.mo1 - 1);
        t.byStartDay = static_cast<uint8_t>(c.d1);
        t.byStopYear = static_cast<uint8_t>(c.y2 - 1900);
        t.byStopMonth = static_cast<uint8_t>(c.mo2 - 1);
        t.byStopDay = static_cast<uint8_t>(c.d2);
        t.byWeekdayMask = static_cast<uint8_t>(c.dow);
        t.dwDayOfMonthMask = static_cast<uint32_t>(c.dom);
        t.wMonthMask = static_cast<uint16_t>(c.moy);
        SetNow(c.year, c.month, c.day, c.hour, c.minute, 0);
        EXPECT_EQ(Holds(p), c.expected) << c.what;
    }
}

// The first part evaluates single OUT entries with Holds. The second runs whole ticks, because the
// period and no-data conditions depend on counts that move from tick to tick.
TEST_F(ScheduleEngineTest, InputCounterPeriodAndNoDataConditions)
{
    CScheduleEntry* in = Add(SCHEDULE_ACT_OUT, SCHEDULE_COND_IN);
    struct InCase
    {
        int port, low, high;
        uint32_t word;
        int expected;
    };
    // Port p reads bit p - 1 of the input word, and the condition holds when that bit lies between
    // low and high. Port 4 with 0x8 reads 1, with 0xFFFFFFF7 it reads 0. A range of 0 to 1 accepts
    // either level, but ports 0 and 33 are outside the word and stay false even then. The last
    // case has low above high, a range that no level can meet.
    const InCase inCases[] = {
        {4, 1, 1, 0x8, 1},          {4, 1, 1, 0x0, 0},  {4, 1, 1, 0xFFFFFFF7u, 0},  {4, 0, 0, 0x0, 1},
        {1, 0, 1, 0x0, 1},          {32, 0, 1, 0x0, 1}, {32, 1, 1, 0x80000000u, 1}, {0, 0, 1, 0xFFFFFFFFu, 0},
        {33, 0, 1, 0xFFFFFFFFu, 0}, {5, 1, 0, 0x10, 0},
    };
    for (const InCase& c : inCases)
    {
        in->m_Condition.In.byPort = static_cast<uint8_t>(c.port);
        in->m_Condition.In.byLow = static_cast<uint8_t>(c.low);
        in->m_Condition.In.byHigh = static_cast<uint8_t>(c.high);
        m_services.inputWord = c.word;
        EXPECT_EQ(Holds(in), c.expected) << "port " << c.port << " low " << c.low << " high " << c.high;
    }

    // Counters are numbered from 1 in an entry, so byCounter 2 watches counters[1]. The condition
    // follows the counter's finished flag, not its value.
    CScheduleEntry* ccmp =
        Add(SCHEDULE_ACT_OUT, SCHEDULE_COND_CCMP, [](CScheduleEntry& e) { e.m_Condition.byCounter = 2; });
    EXPECT_EQ(Holds(ccmp), 0);
    m_services.counters[1].m_bFinished = 1;
    EXPECT_EQ(Holds(ccmp), 1);
    ccmp->m_Condition.byCounter = 4; // no such counter
    EXPECT_EQ(Holds(ccmp), 0);

    // FRQ 4 on the tick count; a period of 0 is never true.
    m_manager->m_Entries.RemoveAllEntries();
    // Three polls with different device numbers share the ticks below, so the recorded call tells
    // which entry fired: 4 for the period, 5 for the zero period, 6 for the no-data limit.
    Add(SCHEDULE_ACT_POLL, SCHEDULE_COND_FRQ,
        [](CScheduleEntry& e)
        {
            e.m_Condition.dwPeriod = 4;
            e.m_Action.Poll.byDevice = 4;
        });
    Add(SCHEDULE_ACT_POLL, SCHEDULE_COND_FRQ, [](CScheduleEntry& e) { e.m_Action.Poll.byDevice = 5; });
    // No Kest data for 3 ticks; a frame resets the count.
    Add(SCHEDULE_ACT_POLL, SCHEDULE_COND_CTO,
        [](CScheduleEntry& e)
        {
            e.m_Condition.dwLimit = 3;
            e.m_Action.Poll.byDevice = 6;
        });
    // Two characters are added per tick: F when the period entry fired, then C when the no-data
    // entry did, with a dot for neither.
    std::string seen;
    for (int tick = 1; tick <= 12; tick++)
    {
        // The record is emptied before each tick so that the counts below speak of this tick
        // alone.
        m_services.Clear();
        m_services.dataReceived = (tick == 6);
        Ticks(1);
        seen += std::string(m_services.Count("Poll 4 0x0 0 0") ? "F" : ".") +
                (m_services.Count("Poll 6 0x0 0 0") ? "C" : ".");
        EXPECT_EQ(m_services.Count("Poll 5 0x0 0 0"), 0);
    }
    // Twelve, although Holds evaluated entries many times above: only CheckSchedule moves the tick
    // count, and the period condition relies on it.
    EXPECT_EQ(m_manager->m_dwTickCount, 12u);
    // tick: 1  2  3  4  5  6  7  8  9  10 11 12
    EXPECT_EQ(seen, ".."
                    ".."
                    ".C"
                    "FC"
                    ".C"
                    ".."
                    ".."
                    "F."
                    ".C"
                    ".C"
                    ".C"
                    "FC");
    // Condition 0 and unknown conditions are never true.
    CScheduleEntry* none = Add(SCHEDULE_ACT_OUT, SCHEDULE_COND_NONE);
    EXPECT_EQ(Holds(none), 0);
    // The same entry is reused with a condition number the engine does not know; it must read as
    // false, not as always true.
    none->m_byCondition = 9;
    EXPECT_EQ(Holds(none), 0);
    CScheduleEntry* always = Add(SCHEDULE_ACT_OUT, SCHEDULE_COND_ALW);
    EXPECT_EQ(Holds(always), 1);
}

// The entry's m_byState is the memory of the edge: it becomes 1 when the message is inserted and 0
// when it is removed, so further true ticks insert nothing.
TEST_F(ScheduleEngineTest, RunMessageInsertsOnTheRisingEdgeAndRemovesOnTheFallingOne)
{
    CScheduleEntry* ms = Add(SCHEDULE_ACT_MS, SCHEDULE_COND_IN,
                             [](CScheduleEntry& e)
                             {
                                 e.SetMessageName("A.FYM");
                                 e.m_Action.Message.byOpt = 2;
                                 e.m_Action.Message.byMode = 1;
                                 e.m_Action.Message.byNrt = 4;
                                 e.m_Action.Message.byPr = 0;
                                 e.m_Action.Message.dwDuration = 120;
                                 e.m_Condition.In.byPort = 1;
                                 e.m_Condition.In.byLow = 1;
                                 e.m_Condition.In.byHigh = 1;
                             });
    Ticks(2);
    EXPECT_EQ(PlaylistNames(), "");
    m_services.inputWord = 1;
    Ticks(3);
    EXPECT_EQ(PlaylistNames(), "A.FYM*") << "inserted once, owned by the schedule";
    EXPECT_EQ(ms->m_byState, 1);
    const CPlaylistEntry* e = reinterpret_cast<CPlaylistEntry*>(g_PlaylistManager.GetEntry(0));
    // The playlist entry carries the id of the schedule's action, which ties the two together even
    // when another entry has the same file name.
    EXPECT_EQ(e->m_dwId, ms->m_Action.Message.dwId);
    EXPECT_EQ(e->m_byOpt, 2);
    EXPECT_EQ(e->m_byNrt, 4);
    // A duration of 120 was given, so the entry must have an expiry; 0 would mean that the
    // duration was lost on the way to the playlist.
    EXPECT_NE(e->m_dwExp, 0u);
    m_services.inputWord = 0;
    Ticks(1);
    EXPECT_EQ(PlaylistNames(), "");
    EXPECT_EQ(ms->m_byState, 0);

    // A missing file is tried again at every true tick; the entry fires once it exists.
    ms->SetMessageName("LATE.FYM");
    // While the file is missing the state stays 0, so the next true tick counts as a rising edge
    // again. Setting the state before the insert has succeeded would lose the message for as long
    // as the input stays high.
    m_services.inputWord = 1;
    Ticks(2);
    EXPECT_EQ(ms->m_byState, 0);
    PutFlashFile("LATE.FYM", "x");
    Ticks(1);
    EXPECT_EQ(PlaylistNames(), "LATE.FYM*");
}

TEST_F(ScheduleEngineTest, PeriodicMessagesAreAddedAtEveryFiringAndNeverRemoved)
{
    Add(SCHEDULE_ACT_MS, SCHEDULE_COND_FRQ,
        [](CScheduleEntry& e)
        {
            e.SetMessageName("B.FYM");
            e.m_Action.Message.byMode = 1;
            e.m_Condition.dwPeriod = 10; // 5 s
        });
    // With a period of 10, 35 ticks fire at 10, 20 and 30. The condition is false on the ticks
    // between, yet the earlier copies stay: under a period, a false tick is not a falling edge
    // that removes the message.
    Ticks(35);
    EXPECT_EQ(PlaylistNames(), "B.FYM* B.FYM* B.FYM*");

    // The run message after removing all clears the playlist first.
    m_manager->m_Entries.RemoveAllEntries();
    // C.FYM goes in without the schedule's ownership mark, so its disappearance shows that this
    // action clears the whole playlist and not only the schedule's own messages.
    ASSERT_TRUE(RunInThread([] { g_PlaylistManager.InsertEntry("C.FYM", 0, 0, 0, 1, 0, 0, 0, 0); }));
    Add(SCHEDULE_ACT_BLR, SCHEDULE_COND_ALW,
        [](CScheduleEntry& e)
        {
            e.SetMessageName("A.FYM");
            e.m_Action.Message.byMode = 1;
        });
    Ticks(1);
    EXPECT_EQ(PlaylistNames(), "A.FYM*");
    Ticks(5);
    EXPECT_EQ(PlaylistNames(), "A.FYM*") << "once while the condition holds";
}

// Four entries share one input, which is raised and dropped twice. Holding it for three ticks in
// each round separates an action per edge from an action per tick.
TEST_F(ScheduleEngineTest, EdgeActionsFireOncePerRisingEdge)
{
    // DIM, BLA and OUT fire on each rising edge; CSET once for the entry's life.
    auto input = [](CScheduleEntry& e)
    {
        // Port 2 is bit 1 of the input word, which is why the rounds below write 2 and not 1.
        e.m_Condition.In.byPort = 2;
        e.m_Condition.In.byLow = 1;
        e.m_Condition.In.byHigh = 1;
    };
    CScheduleEntry* dim = Add(SCHEDULE_ACT_DIM, SCHEDULE_COND_IN,
                              [&](CScheduleEntry& e)
                              {
                                  input(e);
                                  e.m_Action.Dim.byAutomatic = 0;
                                  e.m_Action.Dim.byLevel = 35;
                              });
    CScheduleEntry* bla = Add(SCHEDULE_ACT_BLA, SCHEDULE_COND_IN, input);
    CScheduleEntry* out = Add(SCHEDULE_ACT_OUT, SCHEDULE_COND_IN, input);
    Add(SCHEDULE_ACT_CSET, SCHEDULE_COND_IN,
        [&](CScheduleEntry& e)
        {
            input(e);
            e.m_Action.Counter.byCounter = 2;
            e.m_Action.Counter.nStart = 5;
            e.m_Action.Counter.nEnd = 9;
            e.m_Action.Counter.nIncrement = 2;
            e.m_Action.Counter.byFlags = 4;
            e.m_Action.Counter.wRtdOffset = 40;
        });
    int cleared = 0;
    for (int round = 0; round < 2; round++)
    {
        // Each round puts a message in the playlist first, so that the clearing action has
        // something to remove and the empty list below proves that it ran.
        ASSERT_TRUE(RunInThread([] { g_PlaylistManager.InsertEntry("C.FYM", 0, 0, 0, 1, 0, 0, 0, 0); }));
        m_services.inputWord = 2;
        Ticks(3);
        EXPECT_EQ(PlaylistNames(), "") << "round " << round;
        cleared++;
        // One more call per round, although each round has three true ticks. The numbers are the
        // automatic flag and the level given to the entry, then 0.
        EXPECT_EQ(m_services.Count("SetLightMode 0 35 0"), round + 1);
        EXPECT_EQ(dim->m_byState, 1);
        EXPECT_EQ(bla->m_byState, 1);
        EXPECT_EQ(out->m_byState, 1);
        EXPECT_EQ(m_services.counters[1].m_nValue, 5);
        m_services.counters[1].m_nValue = 77; // a second set would put it back to 5
        m_services.inputWord = 0;
        // One false tick is enough to bring the states back to 0; without it the next round would
        // have no rising edge.
        Ticks(1);
        EXPECT_EQ(dim->m_byState, 0);
        EXPECT_EQ(bla->m_byState, 0);
        EXPECT_EQ(out->m_byState, 0);
        if (round == 0)
            m_services.counters[1].m_nValue = 5;
    }
    EXPECT_EQ(m_services.counters[1].m_nValue, 77) << "CSET fired once for the life of the entry";
    // The remaining settings must reach the counter unchanged. Entry counter 2 is counters[1] here
    // as well.
    EXPECT_EQ(m_services.counters[1].m_nEnd, 9);
    EXPECT_EQ(m_services.counters[1].m_nIncrement, 2);
    EXPECT_EQ(m_services.counters[1].m_byFlags, 4);
    EXPECT_EQ(m_services.counters[1].m_wRtdOffset, 40);
}

// On the rising edge the entry remembers the display mode and pattern and switches to mode 1. On
// the falling edge it restores them, but only while the display is still in mode 1.
TEST_F(ScheduleEngineTest, StandbyComesAndGoesWithItsCondition)
{
    Add(SCHEDULE_ACT_STB, SCHEDULE_COND_IN,
        [](CScheduleEntry& e)
        {
            e.m_Condition.In.byPort = 1;
            e.m_Condition.In.byLow = 1;
            e.m_Condition.In.byHigh = 1;
        });
    // A pattern other than 0 is used so that the later call "SetDisplayMode 2 5 0" shows that mode
    // and pattern are both remembered.
    m_services.mode = 2;
    m_services.pattern = 5;
    m_services.inputWord = 1;
    Ticks(3);
    EXPECT_EQ(m_services.Count("SetDisplayMode 1 0 0"), 1);
    EXPECT_EQ(m_services.mode, 1);
    m_services.inputWord = 0;
    Ticks(2);
    EXPECT_EQ(m_services.Count("SetDisplayMode 2 5 0"), 1) << "back to the mode before the standby";
    // A mode chosen during the standby stays.
    m_services.inputWord = 1;
    Ticks(1);
    // Another part changes the mode while the standby lasts. The falling edge must then make no
    // call at all, or it would overwrite the newer choice with the old mode.
    m_services.mode = 0;
    m_services.inputWord = 0;
    m_services.Clear();
    Ticks(1);
    EXPECT_EQ(m_services.calls.size(), 0u);
}

// These actions have no edge: they run again at each true tick and leave the state at 0. Each case
// therefore expects three calls from three true ticks and none from the two false ones.
TEST_F(ScheduleEngineTest, EveryTickActionsRunWhileTheirConditionHolds)
{
    struct Case
    {
        uint8_t action;
        std::function<void(CScheduleEntry&)> fill;
        std::string call;
    };
    // The expected text is the call as the recording services write it. The reboot check is given
    // the current hour and minute, here 12 and 0 from SetUp, written without padding.
    const Case cases[] = {
        {SCHEDULE_ACT_POLL,
         [](CScheduleEntry& e)
         {
             e.m_Action.Poll.byDevice = 3;
             e.m_Action.Poll.dwAddress = 0x42801;
         },
         "Poll 3 0x42801 0 0"},
        {SCHEDULE_ACT_THERMAL, {}, "ProcessDisplayThermals"},
        {SCHEDULE_ACT_LIGHT_SAMPLE, {}, "GetDirectLight"},
        {SCHEDULE_ACT_MEDIA_FLUSH, {}, "FlushCard"},
        {SCHEDULE_ACT_CLOCK_SYNC, {}, "SyncClock"},
        {SCHEDULE_ACT_SENSOR_CHECK, {}, "UpdateConnectionStatus"},
        {SCHEDULE_ACT_FAN_STATE, {}, "UpdateFanState"},
        {SCHEDULE_ACT_AUTO_REBOOT, {}, "CheckAutoReboot 12:0"},
    };
    for (const Case& c : cases)
    {
        // Entries and records of the case before are dropped, so that a count of three can come
        // only from this entry.
        m_manager->m_Entries.RemoveAllEntries();
        m_services.Clear();
        CScheduleEntry* p = Add(c.action, SCHEDULE_COND_IN,
                                [&](CScheduleEntry& e)
                                {
                                    // Cases without parameters have an empty std::function, and
                                    // calling that would throw.
                                    if (c.fill)
                                        c.fill(e);
                                    e.m_Condition.In.byPort = 1;
                                    e.m_Condition.In.byLow = 1;
                                    e.m_Condition.In.byHigh = 1;
                                });
        m_services.inputWord = 1;
        Ticks(3);
        m_services.inputWord = 0;
        Ticks(2);
        EXPECT_EQ(m_services.Count(c.call), 3) << c.call;
        EXPECT_EQ(p->m_byState, 0) << c.call;
    }
    // Only the six kinds of CAN device are polled.
    for (uint8_t device : {0, 7, 255})
    {
        m_manager->m_Entries.RemoveAllEntries();
        m_services.Clear();
        Add(SCHEDULE_ACT_POLL, SCHEDULE_COND_ALW,
            [&](CScheduleEntry& e) { e.m_Action.Poll.byDevice = device; });
        Ticks(2);
        EXPECT_EQ(m_services.calls.size(), 0u) << int(device);
    }
    // The actions without behaviour do nothing at all.
    for (uint8_t action : {0, 17, 18, 23, 25, 27, 200})
    {
        m_manager->m_Entries.RemoveAllEntries();
        m_services.Clear();
        Add(action, SCHEDULE_COND_ALW);
        Ticks(2);
        EXPECT_EQ(m_services.calls.size(), 0u) << int(action);
    }
}

// The log is shared by the tests, so counts are taken before the ticks and only the difference is
// checked.
TEST_F(ScheduleEngineTest, LogAndCounterActions)
{
    m_services.celsius = -7;
    m_services.lightLevel = 512;
    Add(SCHEDULE_ACT_LOG, SCHEDULE_COND_ALW, [](CScheduleEntry& e) { e.m_Action.Log.dwVariable = 0; });
    Add(SCHEDULE_ACT_LOG, SCHEDULE_COND_ALW, [](CScheduleEntry& e) { e.m_Action.Log.dwVariable = 1; });
    Add(SCHEDULE_ACT_LOG, SCHEDULE_COND_ALW, [](CScheduleEntry& e) { e.m_Action.Log.dwVariable = 2; });
    const int temp = LogCount(10, "TEMP:-7");
    const int light = LogCount(10, "LIGHT:512");
    const int before = LogSize();
    Ticks(2);
    EXPECT_EQ(LogCount(10, "TEMP:-7"), temp + 2);
    EXPECT_EQ(LogCount(10, "LIGHT:512"), light + 2);
    // Two of the three entries write a line in each of two ticks, which makes four. The log holds
    // at most 32 lines, so from 30 lines it grows to 32 and not to 34.
    EXPECT_EQ(LogSize(), std::min(before + 4, 32)) << "variable 2 logs nothing";

    // Without a reading the temperature is not made up.
    m_services.hasTemperature = false;
    // The services offer a number although they report no reading; the missing reading decides, so
    // N/A is logged and -127 never appears.
    m_services.celsius = -127;
    const int missing = LogCount(10, "TEMP:N/A");
    Ticks(1);
    EXPECT_EQ(LogCount(10, "TEMP:N/A"), missing + 1);
    EXPECT_EQ(LogCount(10, "TEMP:-127"), 0);
    m_services.hasTemperature = true;

    // Counter 1: set up, started, stepped every tick under FRQ 1 (Init first), stopped.
    m_manager->m_Entries.RemoveAllEntries();
    CCounter& c1 = m_services.counters[0];
    // The counter moves in steps of 2 and ends at 10. The input starts it through one entry, while
    // another entry with a period of 1 steps it at each tick.
    c1.Set(2, 0, 10, 0, 0);
    c1.m_dwActivationTime = 0;
    m_services.inputWord = 1;
    auto whileInput = [](CScheduleEntry& e)
    {
        e.m_Condition.In.byPort = 1;
        e.m_Condition.In.byLow = 1;
        e.m_Condition.In.byHigh = 1;
    };
    Add(SCHEDULE_ACT_CSRT, SCHEDULE_COND_IN,
        [&](CScheduleEntry& e)
        {
            whileInput(e);
            e.m_Action.Counter.byCounter = 1;
            e.m_Action.Counter.byRestart = 1;
        });
    CScheduleEntry* inc = Add(SCHEDULE_ACT_CINC, SCHEDULE_COND_FRQ,
                              [](CScheduleEntry& e)
                              {
                                  e.m_Condition.dwPeriod = 1;
                                  e.m_Action.Counter.byCounter = 1;
                              });
    Ticks(1);
    EXPECT_EQ(inc->m_byState, 1) << "the first firing under FRQ brings the counter up to date first";
    EXPECT_EQ(c1.m_bRunning, 1);
    EXPECT_EQ(c1.m_nValue, 2);
    m_services.inputWord = 0;
    // With the input low the start entry rests and the period entry goes on alone: 2 becomes 4, 6,
    // 8 and 10. Reaching the end value does not finish the counter yet.
    Ticks(4);
    EXPECT_EQ(c1.m_nValue, 10);
    EXPECT_EQ(c1.m_bFinished, 0);
    Ticks(1);
    EXPECT_EQ(c1.m_bFinished, 1) << "a step attempted at the end value finishes it";
    // Restarted by the input, then stopped by CSTP.
    m_services.inputWord = 1;
    // The restart clears the finished flag and the counter reads 2 again, the same as after the
    // first tick.
    Ticks(1);
    EXPECT_EQ(c1.m_bFinished, 0);
    EXPECT_EQ(c1.m_nValue, 2);
    // The input is still high here, so the start entry is still true in this tick; the stop entry
    // was added after it and the counter ends up stopped.
    Add(SCHEDULE_ACT_CSTP, SCHEDULE_COND_ALW, [](CScheduleEntry& e) { e.m_Action.Counter.byCounter = 1; });
    Ticks(1);
    EXPECT_EQ(c1.m_bRunning, 0);
    // Counters that do not exist are left alone.
    Add(SCHEDULE_ACT_CINC, SCHEDULE_COND_ALW, [](CScheduleEntry& e) { e.m_Action.Counter.byCounter = 0; });
    Add(SCHEDULE_ACT_CSET, SCHEDULE_COND_ALW, [](CScheduleEntry& e) { e.m_Action.Counter.byCounter = 4; });
    // Entry numbers start at 1, so 0 and 4 name no counter. No value is checked; the tick has to
    // complete without touching anything outside the counters.
    Ticks(1);
}

TEST_F(ScheduleEngineTest, LinkWatchReportsEachChangeOnceAndGatesTheDynamicDns)
{
    // The last reported link state is static and outlives the manager of each test. Setting it
    // back keeps the result of an earlier test from hiding the first report here.
    CScheduleManager::s_nLinkReport = -1;
    Add(SCHEDULE_ACT_LINK_WATCH, SCHEDULE_COND_ALW, {}, SCHEDULE_OWNER_SYSTEM);
    Add(SCHEDULE_ACT_DYNDNS, SCHEDULE_COND_ALW, {}, SCHEDULE_OWNER_SYSTEM);
    m_services.phy = -3;
    // The second tick sees the same state and must add no text, so two ticks give one report.
    Ticks(2);
    EXPECT_EQ(m_services.debug,
              (std::vector<std::string>{"\r\n", "Ethernet Link Down - not initialized yet\r\n"}));
    EXPECT_EQ(m_services.Count("IsDynDnsUpdateNeeded"), 0) << "no dynamic DNS without a link";
    m_services.debug.clear();
    m_services.phy = 1;
    // The cable code counts steps of 10 m, so 4 is printed as 40m.
    m_services.cableCode = 4;
    m_services.routerPing = true;
    m_services.pingResult = 0;
    m_services.updateNeeded = 1;
    Ticks(2);
    EXPECT_EQ(m_services.debug,
              (std::vector<std::string>{"Ethernet Link Up\r\n",
                                        "Estimated Cable Length (resolution 10m) 40m\r\n\r\n"}));
    // Only the report is tied to the change of state. The router ping and the dynamic DNS check
    // run at both ticks while the link is up.
    EXPECT_EQ(m_services.Count("PingRouter"), 2);
    EXPECT_EQ(m_services.Count("GetRouterAddress"), 2);
    EXPECT_EQ(m_services.Count("DynDnsUpdate"), 2);
    EXPECT_EQ(m_manager->m_nLinkState, 1);
    m_services.Clear();
    m_services.pingResult = 1;
    // The link stays up here, so the missing calls come from the two settings: no router ping is
    // wanted and no update is needed.
    m_services.routerPing = false;
    m_services.updateNeeded = 0;
    Ticks(1);
    EXPECT_EQ(m_services.Count("PingRouter"), 0);
    EXPECT_EQ(m_services.Count("DynDnsUpdate"), 0);
    const struct
    {
        int phy;
        const char* text;
    } downs[] = {{0, "Ethernet Link Down\r\n"},
                 {-1, "Ethernet Link Down - ERROR reading phy\r\n"},
                 {-2, "Ethernet Link Down - ERROR during auto-negotiation\r\n"}};
    for (const auto& d : downs)
    {
        // The link goes up before each case so that going down is a change each time. The text
        // about the link coming up is cleared before the phy state is set, and two ticks again
        // show that the report is made once.
        m_services.phy = 1;
        Ticks(1);
        m_services.debug.clear();
        m_services.phy = d.phy;
        Ticks(2);
        EXPECT_EQ(m_services.debug, (std::vector<std::string>{"\r\n", d.text}));
    }
}

// The refresh entry removes itself during its own turn. The poll then moves from place 1 to place
// 0 while the loop goes on to place 1, which is now past the end, so the poll misses that tick.
TEST_F(ScheduleEngineTest, TheDhcpRefreshRunsOnceAndItsNeighbourWaitsForTheNextTick)
{
    Add(SCHEDULE_ACT_DHCP_REFRESH, SCHEDULE_COND_ALW, {}, SCHEDULE_OWNER_SYSTEM);
    Add(SCHEDULE_ACT_POLL, SCHEDULE_COND_ALW, [](CScheduleEntry& e) { e.m_Action.Poll.byDevice = 6; });
    Ticks(1);
    EXPECT_EQ(m_services.Count("DHCPRefresh"), 1);
    EXPECT_EQ(m_services.Count("Poll 6 0x0 0 0"), 0) << "it moved into the freed place after its turn";
    EXPECT_EQ(m_manager->m_Entries.GetSize(), 1);
    // Three ticks in all give one refresh and two polls; the neighbour loses a single turn.
    Ticks(2);
    EXPECT_EQ(m_services.Count("DHCPRefresh"), 1);
    EXPECT_EQ(m_services.Count("Poll 6 0x0 0 0"), 2);
}

// Starts the manager through Initialize, so its own thread and timer drive the ticks here and not
// the fixture's helper.
TEST_F(ScheduleEngineTest, WithoutAUserScheduleOnlySystemEntriesActAtTheirPeriods)
{
    // The flag set in SetUp is taken back: the user entry's condition is always true, so only the
    // stopped schedule can keep it from acting.
    m_manager->m_bScheduleRunning = 0;
    Add(SCHEDULE_ACT_POLL, SCHEDULE_COND_ALW,
        [](CScheduleEntry& e)
        {
            e.m_Action.Poll.byDevice = 5;
            e.m_Action.Poll.dwAddress = 0x77;
        });
    int result = 0;
    ASSERT_TRUE(RunInThread([&] { result = m_manager->Initialize(); }));
    EXPECT_EQ(result, 1);
    // The system entries in their order, after the user entry.
    const uint8_t actions[] = {5, 5, 5, 5, 13, 14, 15, 19, 20, 21, 24, 26};
    // Periods are in schedule ticks of half a second: 10 is 5 s and 600 is 5 minutes.
    const uint32_t periods[] = {10, 10, 20, 10, 2, 10, 3, 40, 600, 600, 10, 110};
    // The user entry added before Initialize stays at place 0 and twelve system entries follow it,
    // which is why the loop reads place i + 1.
    ASSERT_EQ(m_manager->m_Entries.GetSize(), 13);
    for (int i = 0; i < 12; i++)
    {
        const CScheduleEntry* e = m_manager->m_Entries.GetScheduleEntry(i + 1);
        EXPECT_EQ(e->m_byOwner, 1);
        EXPECT_EQ(e->m_byAction, actions[i]) << i;
        EXPECT_EQ(e->m_byCondition, SCHEDULE_COND_FRQ);
        EXPECT_EQ(e->m_Condition.dwPeriod, periods[i]) << i;
    }
    // The thread starts the CAN bus, polls the light and temperature nodes and samples the light;
    // then the timer ticks every 50 kernel ticks.
    Advance(1);
    EXPECT_EQ(m_services.calls.size() >= 4 ? m_services.calls[0] : "", "StartCan");
    EXPECT_EQ(m_services.calls[1], "Poll 2 0x42002 2 0");
    EXPECT_EQ(m_services.calls[2], "Poll 1 0x42101 2 0");
    EXPECT_EQ(m_services.calls[3], "GetDirectLight");
    // The calls made at the start of the thread are dropped, so the counts below hold periodic
    // work only.
    m_services.Clear();
    Advance(20 * SCHEDULE_TICKS);
    EXPECT_EQ(m_manager->m_dwTickCount, 20u);
    EXPECT_EQ(m_services.loopResets, 20);
    // Over 20 ticks each count is 20 divided by the entry's period: 2 for a period of 10, 1 for
    // the poll with 20, and 10 for the thermal processing with 2.
    EXPECT_EQ(m_services.Count("Poll 1 0x42101 0 0"), 2);
    EXPECT_EQ(m_services.Count("Poll 2 0x42002 0 0"), 2);
    EXPECT_EQ(m_services.Count("Poll 3 0x42801 0 0"), 1);
    EXPECT_EQ(m_services.Count("Poll 4 0x42901 0 0"), 2);
    EXPECT_EQ(m_services.Count("ProcessDisplayThermals"), 10);
    EXPECT_EQ(m_services.Count("GetDirectLight"), 2);
    EXPECT_EQ(m_services.Count("UpdateFanState"), 2);
    EXPECT_EQ(m_services.Count("Poll 5 0x77 0 0"), 0) << "the user entry waits for a running schedule";
    // With the dynamic-DNS account configured the router watch is added last.
    auto second = std::make_unique<CScheduleManager>();
    // Set before Initialize, which decides there whether the router watch is added. The second
    // manager has no user entry, so its twelve system entries and this one again make 13, with the
    // watch at place 12.
    m_services.dynDns = true;
    second->SetServices(&m_services);
    ASSERT_TRUE(RunInThread([&] { second->Initialize(); }));
    ASSERT_EQ(second->m_Entries.GetSize(), 13);
    EXPECT_EQ(second->m_Entries.GetScheduleEntry(12)->m_byAction, SCHEDULE_ACT_DYNDNS);
    // 28800 ticks of half a second are 14400 seconds, or four hours.
    EXPECT_EQ(second->m_Entries.GetScheduleEntry(12)->m_Condition.dwPeriod, 28800u);
}

// The check belongs to the tick itself and needs no entry, so the list stays empty here. It runs
// from 2:05:00 to 2:05:03 on a 24-hour clock.
TEST_F(ScheduleEngineTest, TheNightlyFlashCheckSendsANearlyFullFlashToItsDefragmentScreen)
{
    struct Case
    {
        int hour, minute, second;
        long free, dead, systemFiles;
        bool defrag;
        bool checked;
    };
    // The defragment screen is chosen when free space is below 2000000 and dead space above
    // 500000, or when there are more than 1000 system files. The limits themselves do not count:
    // 1999999 with 500001 qualifies, while 2000000 free, 500000 dead or 1000 files do not. Cases
    // outside the time keep values that would qualify, so only the time stops them.
    const Case cases[] = {
        {2, 5, 2, 1000000, 600000, 0, true, true},       {2, 5, 0, 1999999, 500001, 0, true, true},
        {2, 5, 3, 2000000, 600000, 0, false, true},      {2, 5, 2, 1000000, 500000, 0, false, true},
        {2, 5, 1, 3000000, 0, 1001, true, true},         {2, 5, 1, 3000000, 0, 1000, false, true},
        {2, 5, 4, 1000000, 600000, 2000, false, false},  {2, 4, 59, 1000000, 600000, 2000, false, false},
        {14, 5, 2, 1000000, 600000, 2000, false, false},
    };
    for (const Case& c : cases)
    {
        // The time 2:05:02 occurs in more than one case and is checked each time; the engine keeps
        // no note that it has already looked that night.
        m_services.Clear();
        m_services.flash = {{10, c.free}, {3, c.dead}, {20, c.systemFiles}};
        SetNow(2024, 6, 3, c.hour, c.minute, c.second);
        Ticks(1);
        EXPECT_EQ(m_services.Count("SetDisplayMode 3 0 0"), c.defrag ? 1 : 0)
            << c.hour << ":" << c.minute << ":" << c.second;
        // The watchdog is switched off for the flash check and must be back on as the very last
        // call, also when the defragment screen was chosen.
        EXPECT_EQ(m_services.Count("EnableWatchdog 0"), c.checked ? 1 : 0);
        EXPECT_EQ(m_services.Count("EnableWatchdog 255"), c.checked ? 1 : 0);
        if (c.checked)
        {
            EXPECT_EQ(m_services.Count("FlashControl 20 //SF/"), 1);
            EXPECT_EQ(m_services.calls.back(), "EnableWatchdog 255");
        }
    }
}

// Runs a schedule file next to a system entry and a message that the schedule did not add.
// Stopping must take away exactly what the file brought and leave those two in place.
TEST_F(ScheduleEngineTest, StoppingAScheduleRemovesItsEntriesAndTheMessagesItAdded)
{
    PutFlashFile("DAY.FYQ", "<SCH>\n<ENT own=\"0\"><MS ms=\"A.FYM\" apr=\"APP\"/><ALW/></ENT>\n"
                            "<ENT own=\"0\"><MS ms=\"B.FYM\" apr=\"APP\" rot=\"2\"/><ALW/></ENT>\n</SCH>");
    m_manager->m_bScheduleRunning = 0;
    Add(SCHEDULE_ACT_THERMAL, SCHEDULE_COND_ALW, {}, SCHEDULE_OWNER_SYSTEM);
    ASSERT_TRUE(RunInThread([] { g_PlaylistManager.InsertEntry("C.FYM", 0, 0, 0, 1, 0, 0, 0, 0); }));
    int result = 0;
    const int stopped = LogCount(5, "DAY.FYQ");
    const int started = LogCount(4, "OLD.OSC");
    m_services.gmt = 5000;
    ASSERT_TRUE(RunInThread([&] { result = m_manager->RunSchedule("DAY.FYQ"); }));
    ASSERT_EQ(result, 1);
    EXPECT_EQ(m_manager->m_dwStartTime, 5000u);
    // The system entry and the two entries from the file.
    EXPECT_EQ(m_manager->m_Entries.GetSize(), 3);
    Ticks(1);
    // B.FYM has a rotation value and goes to the rotating place, so it is missing from this list
    // and is checked through its own index.
    EXPECT_EQ(PlaylistNames(), "C.FYM A.FYM*");
    ASSERT_NE(g_PlaylistManager.GetEntry(PLAYLIST_ROTATING_INDEX), nullptr);
    m_services.gmt = 6000;
    ASSERT_TRUE(RunInThread([&] { result = m_manager->StopSchedule(); }));
    EXPECT_EQ(result, 1);
    EXPECT_EQ(LogCount(5, "DAY.FYQ"), stopped + 1);
    // Stopping sets the start time as well, here to the new clock value.
    EXPECT_EQ(m_manager->m_dwStartTime, 6000u);
    EXPECT_STREQ(m_manager->GetRunningSchedule(), "");
    EXPECT_EQ(m_manager->m_bScheduleRunning, 0);
    // C.FYM stays because it does not carry the schedule's ownership mark; the owned A.FYM and the
    // rotating B.FYM are both gone.
    EXPECT_EQ(PlaylistNames(), "C.FYM");
    EXPECT_EQ(g_PlaylistManager.GetEntry(PLAYLIST_ROTATING_INDEX), nullptr);
    ASSERT_EQ(m_manager->m_Entries.GetSize(), 1);
    EXPECT_EQ(m_manager->m_Entries.GetScheduleEntry(0)->m_byAction, SCHEDULE_ACT_THERMAL);
    // A legacy name given to RunSchedule is converted, not parsed.
    std::string record(32, '\0');
    record[0] = 2;
    record[2] = 1, record[3] = 1, record[6] = 12, record[7] = 31, record[8] = 23, record[9] = 59;
    record[10] = 0x7F;
    PutFlashFile("OLD.OSC", record);
    ASSERT_TRUE(RunInThread([&] { result = m_manager->RunSchedule("OLD.OSC"); }));
    EXPECT_EQ(result, 1);
    EXPECT_STREQ(m_manager->GetRunningSchedule(), "OLD.OSC");
    EXPECT_EQ(m_manager->m_dwStartTime, 6000u) << "a legacy schedule leaves the start time";
    EXPECT_EQ(LogCount(4, "OLD.OSC"), started + 1);
}

// The schedule task holds the schedule's lock when an action writes PLAYLIST.XML (shared buffer
// 1). A protocol thread that runs a schedule file must therefore take the schedule's lock before
// the buffer, or each would wait for the other.
TEST_F(ScheduleEngineTest, RunningAScheduleFileTakesTheScheduleLockBeforeSharedBuffer1)
{
    // Any runnable schedule will do; what matters is that running it needs both the schedule's
    // lock and shared buffer 1.
    PutFlashFile("NIGHT.FYQ", "<SCH><ENT><STB/><ALW/></ENT></SCH>");
    // The global manager is used here, not the fixture's. It must let go of m_services at the end
    // of the test, because the fixture destroys them afterwards.
    g_ScheduleManager.SetServices(&m_services);
    // The thread functions are lambdas passed as plain function pointers and cannot capture, so
    // what they share with the test is static. The flags are set again below because statics keep
    // their values if the test is repeated in one process.
    static TX_THREAD s_holder, s_protocol, s_task;
    static bool s_protocolDone, s_taskDone;
    static int s_result;
    s_protocolDone = s_taskDone = false;
    s_result = 0;
    // Someone holds shared buffer 1 for a while; meanwhile the protocol thread runs the file.
    txhost::with_cpu(
        []
        {
            tx_thread_create(
                &s_holder, "buffer holder",
                [](ULONG_PTR)
                {
                    GetBuffer1();
                    // The buffer is kept for 100 kernel ticks, long enough for the protocol thread
                    // and the schedule side to arrive while it is taken.
                    tx_thread_sleep(100);
                    PutBuffer1();
                },
                0, nullptr, 0, 20, 20, TX_NO_TIME_SLICE, TX_AUTO_START);
        });
    // Lets the holder take the buffer before the protocol thread exists; both have priority 20, so
    // the order must not be left to the scheduler.
    Advance(1);
    txhost::with_cpu(
        []
        {
            tx_thread_create(
                &s_protocol, "protocol",
                [](ULONG_PTR)
                {
                    s_result = g_ScheduleManager.RunSchedule("NIGHT.FYQ");
                    s_protocolDone = true;
                },
                0, nullptr, 0, 20, 20, TX_NO_TIME_SLICE, TX_AUTO_START);
        });
    // Ten ticks bring the protocol thread to the buffer but stay well within the holder's 100, so
    // it must still be waiting there.
    Advance(10);
    ASSERT_FALSE(s_protocolDone);
    // While it waits for the buffer it already holds the schedule's lock ...
    CHAR* name = nullptr;
    ULONG count = 0;
    TX_THREAD* owner = nullptr;
    TX_THREAD* first = nullptr;
    ULONG waiting = 0;
    // The mutex is asked directly who owns it. That proves the order of the two locks even on a
    // run where no deadlock would have occurred.
    tx_mutex_info_get(&g_ScheduleManager.m_ScheduleMutex, &name, &count, &owner, &first, &waiting, nullptr);
    EXPECT_EQ(owner, &s_protocol);
    // ... so the schedule task, which takes the schedule's lock and then the buffer, waits before
    // it holds anything the protocol thread needs.
    txhost::with_cpu(
        []
        {
            // Priority 12 comes before 20 in ThreadX, so this thread runs as soon as it can and
            // stops at the schedule's lock. With the opposite order in RunSchedule it would get
            // the lock and wait for the buffer, while the protocol thread received the buffer and
            // waited for the lock.
            tx_thread_create(
                &s_task, "schedule side",
                [](ULONG_PTR)
                {
                    g_ScheduleManager.Lock();
                    // The third argument marks the message as owned by the schedule, which gives
                    // the star in the final check.
                    g_PlaylistManager.InsertEntry("A.FYM", 0, 1, 0, 1, 0, 0, 0, 0);
                    g_ScheduleManager.Unlock();
                    s_taskDone = true;
                },
                0, nullptr, 0, 12, 12, TX_NO_TIME_SLICE, TX_AUTO_START);
        });
    // When the holder lets go, the protocol thread gets the buffer, finishes and releases the
    // lock, and the schedule side follows. The limit of 1000 ticks turns a deadlock into a failure
    // instead of an endless wait.
    ASSERT_TRUE(txhost::advance_until([] { return s_protocolDone && s_taskDone; }, 1000)) << "deadlock";
    EXPECT_EQ(s_result, 1);
    EXPECT_STREQ(g_ScheduleManager.GetRunningSchedule(), "NIGHT.FYQ");
    EXPECT_EQ(PlaylistNames(), "A.FYM*");
    g_ScheduleManager.SetServices(nullptr);
}
