// The schedule engine in the booted firmware: its thread and timer, conditional entries that
// fire when their condition becomes true (an input bit, a counter reaching its end), a timed
// entry at its minute on the clock, and schedule files that are missing, malformed or hostile.
#include "config_helpers.h"

#include "FynXMLParser.h"
#include "ScheduleManager.h"

#include <string>
#include <vector>

using namespace config_test;

namespace
{

// Boots; the boot sequence starts the schedule engine once the system files are written, and
// the engine's timer ticks from then on.
void BootWithSchedule(FirmwareTest& test)
{
    test.Boot();
    ASSERT_TRUE(test.AdvanceUntil([] { return g_ScheduleManager.m_dwTickCount > 0; }, 10000))
        << "the boot started the schedule engine";
    ASSERT_EQ(LogCount(11, "tx_thread_create SCHEDULE ERROR"), 0);
}

void SetClock(int year, int month, int day, int hour, int minute, int second)
{
    testsupport::SetMonitorClock(year, month, day, hour, minute, second);
}

} // namespace

TEST_F(FirmwareTest, ScheduleTicksEveryHalfSecondAndAConditionalEntryFiresWhenItsInputRises)
{
    BootWithSchedule(*this);
    const uint32_t ticks = g_ScheduleManager.m_dwTickCount;
    Advance(1000);
    EXPECT_EQ(g_ScheduleManager.m_dwTickCount - ticks, 20u);

    ASSERT_EQ(PutFlashFile("ALERT.FYM", "<MS/>"), 0);
    ASSERT_EQ(PutFlashFile("DOOR.FYQ", "<SCH>\n<ENT own=\"0\"><MS ms=\"ALERT.FYM\" apr=\"IMM\"/>"
                                       "<IN port=\"3\" high=\"1\" low=\"1\"/></ENT>\n</SCH>"),
              0);
    int result = 0;
    ASSERT_TRUE(RunInThread([&] { result = g_ScheduleManager.RunSchedule("DOOR.FYQ"); }));
    ASSERT_EQ(result, 1);
    EXPECT_STREQ(g_ScheduleManager.GetRunningSchedule(), "DOOR.FYQ");
    Advance(500);
    EXPECT_EQ(PlaylistNames(), "");

    // The input rises: within one schedule tick the message is in the playlist, shown at once.
    g_Display.m_bPlaylistChanged = 0;
    g_Peripheral.m_dwInputWord = 0x4;
    EXPECT_TRUE(AdvanceUntil([] { return PlaylistNames() == "ALERT.FYM"; }, SCHEDULE_TICKS));
    EXPECT_EQ(g_Display.m_bPlaylistChanged, 1);
    EXPECT_NE(FlashFile("PLAYLIST.XML").find("name=\"ALERT.FYM\""), std::string::npos);
    char name[PLAYLIST_NAME_SIZE];
    uint32_t id = 0;
    ASSERT_TRUE(RunInThread([&] { g_PlaylistManager.GetNext(name, &id); }));
    EXPECT_STREQ(name, "ALERT.FYM");
    // The input falls: the message goes.
    g_Peripheral.m_dwInputWord = 0;
    EXPECT_TRUE(AdvanceUntil([] { return PlaylistNames().empty(); }, SCHEDULE_TICKS));
    // Stopped, the schedule's entries no longer act.
    ASSERT_TRUE(RunInThread([&] { g_ScheduleManager.StopSchedule(); }));
    g_Peripheral.m_dwInputWord = 0x4;
    Advance(500);
    EXPECT_EQ(PlaylistNames(), "");
    EXPECT_EQ(LogCount(4, "DOOR.FYQ"), 1);
    EXPECT_EQ(LogCount(5, "DOOR.FYQ"), 1);
}

TEST_F(FirmwareTest, ACounterScheduleShowsItsMessageWhenTheCounterReachesItsEnd)
{
    BootWithSchedule(*this);
    ASSERT_EQ(PutFlashFile("DONE.FYM", "<MS/>"), 0);
    // Counter 2 is set from 0 to 3, started, stepped every second; at its end the message comes.
    ASSERT_EQ(PutFlashFile("COUNT.FYQ", "<SCH>\n"
                                        "<ENT><CSET num=\"2\" srt=\"0\" stp=\"3\" inc=\"1\"/><ALW/></ENT>\n"
                                        "<ENT><CSRT num=\"2\" opt=\"0\"/><ALW/></ENT>\n"
                                        "<ENT><CINC num=\"2\"/><FRQ val=\"2\"/></ENT>\n"
                                        "<ENT><MS ms=\"DONE.FYM\" apr=\"APP\"/><CCMP num=\"2\"/></ENT>\n"
                                        "</SCH>"),
              0);
    int result = 0;
    ASSERT_TRUE(RunInThread([&] { result = g_ScheduleManager.RunSchedule("COUNT.FYQ"); }));
    ASSERT_EQ(result, 1);
    ASSERT_TRUE(AdvanceUntil([] { return g_Peripheral.m_Counters[1].m_nValue == 3; }, 20 * SCHEDULE_TICKS));
    EXPECT_EQ(PlaylistNames(), "") << "not yet finished at its end value";
    EXPECT_TRUE(AdvanceUntil([] { return PlaylistNames() == "DONE.FYM"; }, 4 * SCHEDULE_TICKS));
    EXPECT_EQ(g_Peripheral.m_Counters[1].m_bFinished, 1);
    EXPECT_EQ(g_Peripheral.m_Counters[1].m_nValue, 3);
}

TEST_F(FirmwareTest, ATimedEntrySetsTheBrightnessAtItsMinute)
{
    BootWithSchedule(*this);
    g_Peripheral.m_Clock.EnableDaylightSavings(false);
    SetClock(2024, 6, 3, 21, 59, 40);
    ASSERT_EQ(
        PutFlashFile("NIGHT.FYQ",
                     "<SCH>\n<ENT><DIM mod=\"MAN\" val=\"20\"/><TIME srtt=\"22:00\" stpt=\"23:59\" "
                     "srtd=\"01/01/24\" stpd=\"12/31/24\" dow=\"0x7f\" dom=\"0xffffffff\" moy=\"0xfff\"/>"
                     "</ENT>\n</SCH>"),
        0);
    int result = 0;
    ASSERT_TRUE(RunInThread([&] { result = g_ScheduleManager.RunSchedule("NIGHT.FYQ"); }));
    ASSERT_EQ(result, 1);
    ASSERT_EQ(g_Peripheral.m_Light.GetMode(), 1);
    Advance(1900); // 21:59:59
    EXPECT_EQ(g_Peripheral.m_Light.GetMode(), 1);
    Advance(200); // past 22:00:00
    EXPECT_EQ(g_Peripheral.m_Light.GetMode(), 0);
    // The schedule gives its level as a percentage of the range 6-100: 20 * 95 / 100 + 6.
    EXPECT_EQ(g_Peripheral.m_Light.m_byManualLevel, 25);
}

TEST_F(FirmwareTest, BadScheduleFilesAreLoggedAndNeverHangTheEngine)
{
    BootWithSchedule(*this);
    struct Bad
    {
        const char* name;
        std::string text;
        int type;
        const char* log;
    };
    std::string many;
    for (int i = 0; i < 1000; i++)
        many += "<ENT><CSTP num=\"" + std::to_string(i % 5) + "\"/><ALW/></ENT>";
    const std::vector<Bad> bad = {
        {"TRUNC.FYQ", "<SCH><ENT><MS ms=\"A\"/><ALW/></ENT><ENT><MS ms=", 3, "TRUNC.FYQ"},
        {"EMPTY.FYQ", "", 3, "EMPTY.FYQ"},
        {"BINARY.FYQ", std::string("\x00\x01\xff<SCH>", 8), 3, "BINARY.FYQ"},
        {"ROOT.FYQ", "<CFG/>", XML_STATE_SCHEDULE_ROOT, "Error Parsing State"},
        {"DTD.FYQ",
         "<!DOCTYPE SCH [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><SCH><ENT><MS "
         "ms=\"&e;\"/><ALW/></ENT></SCH>",
         3, "DTD.FYQ"},
        {"NOFILE.FYQ", "", 6, "NOFILE.FYQ"},
    };
    for (const Bad& b : bad)
    {
        if (std::string(b.name) != "NOFILE.FYQ")
        {
            ASSERT_EQ(PutFlashFile(b.name, b.text), 0);
        }
        const int before = LogCount(b.type, b.log);
        int result = -1;
        ASSERT_TRUE(RunInThread([&] { result = g_ScheduleManager.RunSchedule(b.name); })) << b.name;
        EXPECT_EQ(result, 0) << b.name;
        EXPECT_EQ(LogCount(b.type, b.log), before + 1) << b.name;
        EXPECT_EQ(g_ScheduleManager.m_bScheduleRunning, 0) << b.name;
    }
    // A file with more entries than the list holds runs with what fits; the system entries stay.
    ASSERT_EQ(PutFlashFile("MANY.FYQ", "<SCH>" + many + "</SCH>"), 0);
    int result = 0;
    ASSERT_TRUE(RunInThread([&] { result = g_ScheduleManager.RunSchedule("MANY.FYQ"); }));
    EXPECT_EQ(result, 1);
    EXPECT_EQ(g_ScheduleManager.m_Entries.GetSize(), SCHEDULE_CAPACITY);
    EXPECT_EQ(g_ScheduleManager.m_Entries.GetScheduleEntry(0)->m_byOwner, SCHEDULE_OWNER_SYSTEM);
    const uint32_t ticks = g_ScheduleManager.m_dwTickCount;
    Advance(500);
    EXPECT_EQ(g_ScheduleManager.m_dwTickCount - ticks, 10u) << "the engine keeps its pace";
}
