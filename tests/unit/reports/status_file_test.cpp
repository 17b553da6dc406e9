// STATUS.XML without an SD card: the attributes in their order with the running values, the
// display-type text for every colour depth and family, the sign sections, the time settings,
// and texts that need escaping.
#include "Managers.h"
#include "StatusFile.h"
#include "flash_room.h"
#include "mon_services.h"
#include "reports_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <string>
#include <vector>

using namespace reports_test;

namespace
{

// Compared as a whole list, so an attribute added, dropped or moved fails the test even when its
// value is right.
const std::vector<std::string> kStatusAttributes = {"mem", "fmem", "dmem",   "vmem", "vfmem", "vr",  "temp",
                                                    "to",  "dim",  "adim",   "dm",   "type",  "ms",  "id",
                                                    "fr",  "sch",  "tstamp", "ds",   "logsz", "auth"};

// The tests set the firmware's global objects directly, have the writer store the file from a
// kernel thread, and check the elements parsed from the copy in the flash.
class StatusFileTest : public ReportsTest
{
  protected:
    void SetUp() override
    {
        ReportsTest::SetUp();
        // A section left in the manager would add a STYPE element and turn the type's family into
        // MG.
        g_Display.m_StypeManager.m_nCount = 0;
    }

    // Stores STATUS.XML through the writer and gives its elements in document order: STATUS first,
    // then one STYPE for each sign section, then TIME.
    std::vector<Element> Write()
    {
        int result = 0;
        EXPECT_TRUE(RunInThread([&] { result = g_StatusFile.ToFile(nullptr, 0); }));
        EXPECT_EQ(result, 1);
        // Kept in the fixture so that a test can check the raw line ends and print the file when
        // parsing gives too few elements.
        text = FlashFile("STATUS.XML");
        return Elements(text);
    }

    // The values live in two places: size and product flag in the display, depth and colour type
    // in the status file's own configuration. Setting one without the other would give a type text
    // of mixed origin.
    static void SetDisplay(int height, int width, uint8_t bpp, uint8_t colorType, uint8_t productFlag)
    {
        g_Display.m_nHeight = height;
        g_Display.m_nWidth = width;
        g_StatusFile.m_Config.m_byBitsPerPixel = bpp;
        g_StatusFile.m_Config.m_byColorType = colorType;
        g_Display.m_bProductFlag = productFlag;
    }

    std::string text;
};

} // namespace

TEST_F(StatusFileTest, AttributesComeInTheirOrderWithTheRunningValues)
{
    SetDisplay(16, 80, 1, 1, 1);
    g_Peripheral.m_Light.SetMode(false, 42, false);
    g_Peripheral.m_Temperature.m_nCelsius = 21;
    // The offset is added to the measured value: 21 with -3 is reported as temp 18, and the offset
    // itself as to.
    g_Peripheral.m_Temperature.SetTemperatureOffset(-3);
    // Mode 0 is the one in which the message's own name and id are reported; modes 1, 2 and 9 put
    // a fixed text and id 0 in their place.
    g_Display.m_byMode = 0;
    snprintf(g_Display.m_szMessageName, sizeof g_Display.m_szMessageName, "%s", "WELCOME.FYM");
    g_Display.m_dwEntryId = 7;
    g_Display.m_dwFrameIndex = 3;
    snprintf(g_ScheduleManager.m_szRunningSchedule, sizeof g_ScheduleManager.m_szRunningSchedule, "%s",
             "NIGHT.FYQ");
    g_ScheduleManager.m_dwStartTime = 1700000000;
    snprintf(g_StatusFile.m_Config.m_szDisplayName, sizeof g_StatusFile.m_Config.m_szDisplayName, "%s",
             "Front Sign");
    g_Enet.m_bAuthentication = 1;
    // A quarter of the event log's maximum in use.
    ASSERT_EQ(PutFlashFile("LOG.XML", std::string(LOG_DEFAULT_MAX_SIZE / 4, 'l')), 0);
    // 12:00 local standard time on 15 January 2024, five hours behind UTC.
    struct tm local = {};
    // The year field counts from 1900 and the month field from 0, so January is 0.
    local.tm_year = 2024 - 1900;
    local.tm_mon = 0;
    local.tm_mday = 15;
    local.tm_hour = 12;
    // The fields are read as if they were UTC, whatever the host's time zone, so this is the
    // sign's local clock in seconds and not yet the real UTC time.
    const time_t localSeconds = timegm(&local);
    ASSERT_TRUE(RunInThread([&] { mon_settime(&local); }));
    // In minutes, negative west of UTC: -300 is five hours behind.
    g_Peripheral.m_Clock.SetTimeZoneOffset(-300);
    g_Peripheral.m_Clock.m_byClockSource = 5;
    g_Peripheral.m_Clock.m_byCurrentClockSource = 1;
    long available = 0, dead = 0, volatileRoom = 0;
    // Measured after LOG.XML is stored, since that file takes room too, and before STATUS.XML is
    // written, so that the figures are those the writer should find.
    ASSERT_TRUE(RunInThread(
        [&]
        {
            // What an upload finds, of it the deleted files' space, and the rest.
            volatileRoom = flash_room(nullptr);
            // Dead space can be larger than the room an upload may have, so it is capped. With a
            // room of 1000 and 1500 dead bytes, dead becomes 1000 and available 0 instead of -500.
            dead = std::min(volatileRoom, mon_tfsctrl(TFS_CTRL_DEADBYTES, 0, 0));
            available = volatileRoom - dead;
        }));

    const std::vector<Element> elements = Write();
    // STATUS and TIME alone, as no sign section is set up.
    ASSERT_EQ(elements.size(), 2u) << text;
    const std::string end = "/>\r\n</STATUS>\r\n";
    // Without this check, a shorter text would make the subtraction below wrap round and substr
    // throw.
    ASSERT_GE(text.size(), end.size());
    EXPECT_EQ(text.substr(text.size() - end.size()), end) << text;
    const Element& root = elements[0];
    EXPECT_EQ(root.tag, "STATUS");
    EXPECT_EQ(root.Names(), kStatusAttributes);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"mem", "13631487"},
        {"fmem", std::to_string(available + dead)},
        {"dmem", std::to_string(dead)},
        {"vmem", "3892508"},
        {"vfmem", std::to_string(volatileRoom)},
        {"vr", "RW7305916-3.12.4"},
        {"temp", "18"},
        {"to", "-3"},
        {"dim", "42"},
        {"adim", "45"}, // 42 % of the range 6-100
        {"dm", "0"},
        {"type", "16X80MONO1.GP.Xum"},
        {"ms", "WELCOME.FYM"},
        {"id", "7"},
        {"fr", "3"},
        {"sch", "NIGHT.FYQ"},
        {"tstamp", "1700000000"},
        {"ds", "Front Sign"},
        {"logsz", "25"},
        {"auth", "ON"},
    };
    for (const auto& [name, value] : expected)
        EXPECT_EQ(root.Get(name), value) << name;

    const Element& time = elements[1];
    EXPECT_EQ(time.tag, "TIME");
    EXPECT_EQ(time.Names(), (std::vector<std::string>{"sec", "zn", "dst", "dsta", "clk", "dclk"}));
    // Local time plus the offset's size: 300 * 60 = 18000 seconds, which takes 12:00 local to
    // 17:00 UTC.
    const long utc = static_cast<long>(localSeconds) + 300 * 60;
    // One second of play, as the clock may tick between setting it and writing the file.
    EXPECT_LE(std::labs(std::atol(time.Get("sec").c_str()) - utc), 1L) << time.Get("sec");
    EXPECT_EQ(time.Get("zn"), "-300");
    EXPECT_EQ(time.Get("dst"), "1");
    EXPECT_EQ(time.Get("dsta"), "0");
    EXPECT_EQ(time.Get("clk"), "5");
    EXPECT_EQ(time.Get("dclk"), "1");
}

// The type is height X width, colour text, family and a fixed ending. The colour text depends on
// depth and colour type together: 4 bits give MONO16 with type 1 but TRI64 with type 2. The family
// is GP or PLARN by the product flag, and MG as soon as there is a section, whatever the flag.
TEST_F(StatusFileTest, TypeGivesSizeColourDepthAndFamily)
{
    const struct
    {
        int height, width;
        uint8_t bpp, colorType, productFlag;
        bool sections;
        const char* type;
    } cases[] = {
        {16, 80, 1, 1, 1, false, "16X80MONO1.GP.Xum"},
        {16, 80, 2, 3, 0, false, "16X80TRI3.PLARN.Xum"},
        {32, 96, 3, 7, 0, false, "32X96RGB8.PLARN.Xum"},
        {8, 40, 4, 1, 0, false, "8X40MONO16.PLARN.Xum"},
        {8, 40, 4, 2, 0, false, "8X40TRI64.PLARN.Xum"},
        {8, 40, 6, 1, 0, false, "8X40MONO64.PLARN.Xum"},
        {8, 40, 8, 1, 0, false, "8X40MONO256.PLARN.Xum"},
        {64, 256, 16, 7, 0, false, "64X256RGB64K.PLARN.Xum"},
        {64, 256, 24, 7, 1, false, "64X256RGB16M.GP.Xum"},
        {64, 256, 15, 7, 0, false, "64X256RGB32K.PLARN.Xum"},
        {64, 256, 24, 7, 1, true, "64X256RGB16M.MG.Xum"},
        {64, 256, 24, 7, 0, true, "64X256RGB16M.MG.Xum"},
    };
    for (const auto& c : cases)
    {
        SetDisplay(c.height, c.width, c.bpp, c.colorType, c.productFlag);
        // The writer runs once for each case on the same global display. Without the reset, the
        // last case would add its section to the one from the case before.
        g_Display.m_StypeManager.m_nCount = 0;
        if (c.sections)
        {
            CStype section;
            section.m_nHeight = c.height;
            section.m_nWidth = c.width;
            // Differs from the display's 24 bits on purpose: the expected type stays RGB16M, so
            // the text must come from the configuration and not from the section.
            section.m_byBitsPerPixel = 1;
            section.m_byColorType = 1;
            g_Display.m_StypeManager.AddEntry(&section);
        }
        const std::vector<Element> elements = Write();
        ASSERT_FALSE(elements.empty()) << text;
        EXPECT_EQ(elements[0].Get("type"), c.type);
    }
}

// Each section is reported with its own depth and colour, in the order it was added: 24 bits of
// type 7 give RGB16M, 4 bits of type 2 give TRI64. TIME stays last.
TEST_F(StatusFileTest, EverySignSectionHasItsElementBeforeTheTime)
{
    SetDisplay(24, 128, 24, 7, 0);
    // Its position is not set here, nor is m_nPP of the second section; the expected elements show
    // these as 0, so the test also relies on a new CStype starting at zero.
    CStype first;
    first.m_nHeight = 16;
    first.m_nWidth = 128;
    first.m_nPP = 3;
    first.m_byBitsPerPixel = 24;
    first.m_byColorType = 7;
    CStype second;
    second.m_nHeight = 8;
    second.m_nWidth = 64;
    second.m_nX = 32;
    second.m_nY = 16;
    second.m_byBitsPerPixel = 4;
    second.m_byColorType = 2;
    g_Display.m_StypeManager.AddEntry(&first);
    g_Display.m_StypeManager.AddEntry(&second);
    const std::vector<Element> elements = Write();
    // STATUS, two STYPE and TIME. The indexes below depend on this count, hence the fatal check.
    ASSERT_EQ(elements.size(), 4u) << text;
    const std::vector<std::string> names = {"ct", "h", "w", "x", "y", "pp"};
    EXPECT_EQ(elements[1].tag, "STYPE");
    EXPECT_EQ(elements[1].Names(), names);
    EXPECT_EQ(elements[1].attributes,
              (std::vector<std::pair<std::string, std::string>>{
                  {"ct", "RGB16M"}, {"h", "16"}, {"w", "128"}, {"x", "0"}, {"y", "0"}, {"pp", "3"}}));
    EXPECT_EQ(elements[2].attributes,
              (std::vector<std::pair<std::string, std::string>>{
                  {"ct", "TRI64"}, {"h", "8"}, {"w", "64"}, {"x", "32"}, {"y", "16"}, {"pp", "0"}}));
    EXPECT_EQ(elements[3].tag, "TIME");
}

// Ampersands, angle brackets and double quotes would break the attribute or the document if
// written raw. Reading the values back as they were set shows that they were escaped once and not
// twice.
TEST_F(StatusFileTest, NamesWithMarkupCharactersReadBackAsTheyAre)
{
    SetDisplay(16, 80, 1, 1, 0);
    snprintf(g_Display.m_szMessageName, sizeof g_Display.m_szMessageName, "%s", "Rock & <Roll> \"live\".FYM");
    snprintf(g_ScheduleManager.m_szRunningSchedule, sizeof g_ScheduleManager.m_szRunningSchedule, "%s",
             "A&B.FYQ");
    snprintf(g_StatusFile.m_Config.m_szDisplayName, sizeof g_StatusFile.m_Config.m_szDisplayName, "%s",
             "Sign <1> & 2");
    const std::vector<Element> elements = Write();
    ASSERT_FALSE(elements.empty()) << text;
    EXPECT_EQ(elements[0].Get("ms"), "Rock & <Roll> \"live\".FYM");
    EXPECT_EQ(elements[0].Get("sch"), "A&B.FYQ");
    EXPECT_EQ(elements[0].Get("ds"), "Sign <1> & 2");

    // A name that fills the whole message-name field, without its terminator.
    memset(g_Display.m_szMessageName, 'M', sizeof g_Display.m_szMessageName);
    // The writer has to stop at the end of the field by itself, without running into the members
    // behind it. One character fewer than the field is reported, as if the last byte were the
    // terminator.
    const std::vector<Element> full = Write();
    ASSERT_FALSE(full.empty()) << text;
    EXPECT_EQ(full[0].Get("ms").size(), sizeof g_Display.m_szMessageName - 1);
}

// The message name and id stay set through the whole test, so a mode that let them through would
// show WELCOME.FYM and 9. Mode 0 comes last to show that the stored values are still there and are
// reported again.
TEST_F(StatusFileTest, AModeWithoutAMessageGivesItsNameAndIdZero)
{
    SetDisplay(16, 80, 1, 1, 0);
    snprintf(g_Display.m_szMessageName, sizeof g_Display.m_szMessageName, "%s", "WELCOME.FYM");
    g_Display.m_dwEntryId = 9;
    const struct
    {
        uint8_t mode;
        const char* ms;
        const char* id;
    } cases[] = {
        {2, "TEST_PATTERN", "0"}, {1, "STANDBY", "0"}, {9, "DISPLAY_ERROR", "0"}, {0, "WELCOME.FYM", "9"}};
    for (const auto& c : cases)
    {
        g_Display.m_byMode = c.mode;
        const std::vector<Element> elements = Write();
        ASSERT_FALSE(elements.empty()) << text;
        EXPECT_EQ(elements[0].Get("ms"), c.ms);
        EXPECT_EQ(elements[0].Get("id"), c.id);
    }
}

// In automatic mode adim is the measured level held within the minimum and maximum, and dim is the
// place of that held level in the range, rounded down.
TEST_F(StatusFileTest, AutomaticBrightnessIsReportedAsAPercentageOfTheRange)
{
    SetDisplay(16, 80, 1, 1, 0);
    CLight& light = g_Peripheral.m_Light;
    const struct
    {
        // The first case: level 1 is held at 6, and (6 - 6 + 1) * 100 / 95 gives 1, so the bottom
        // of the range reads 1 and not 0. The last: 200 is held at 100, and 95 * 100 / 95 gives
        // 100.
        uint8_t autoLevel, min, max;
        const char* dim;
        const char* adim;
    } cases[] = {
        {1, 6, 100, "1", "6"}, // the minimum holds
        {100, 6, 100, "100", "100"},
        {53, 6, 100, "50", "53"},    // (53 - 6 + 1) * 100 / 95
        {200, 6, 100, "100", "100"}, // the maximum holds
    };
    // With true the level comes from m_byAutoLevel, set in the loop, and dm reads 1; the first
    // test passes false and gets dm 0.
    light.SetMode(true, 0, false);
    for (const auto& c : cases)
    {
        light.m_byAutoLevel = c.autoLevel;
        light.m_byMinBrightness = c.min;
        light.m_byMaxBrightness = c.max;
        const std::vector<Element> elements = Write();
        ASSERT_FALSE(elements.empty()) << text;
        EXPECT_EQ(elements[0].Get("dim"), c.dim) << int(c.autoLevel);
        EXPECT_EQ(elements[0].Get("adim"), c.adim) << int(c.autoLevel);
        EXPECT_EQ(elements[0].Get("dm"), "1");
    }
}
