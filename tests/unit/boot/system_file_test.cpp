// SYSTEM.XML: the run-time state written line by line (read back by Python's ElementTree), the
// card's copy byte for byte, nothing written in the start-up test pattern, and the state given
// back by the reader: dimming, display mode (an error saved as mode 4, pattern 22 back in mode
// 0), mode source, the saved address and DHCP name, the running schedule's name.
#include "boot_support.h"
#include "own_file_sizes.h"

#include <algorithm>
#include <cstring>

using namespace boot_test;

namespace
{

class SystemFileTest : public BootUnitTest
{
  public:
    int Write()
    {
        int result = -1;
        Run(
            [&]
            {
                CSystemFile file;
                result = file.WriteSystem("SYSTEM.XML");
            });
        return result;
    }
    int Read()
    {
        int result = -1;
        Run(
            [&]
            {
                CSystemFile file;
                result = file.FromFile(nullptr);
            });
        return result;
    }
    // The running state the file is made of.
    static void SetState()
    {
        g_Peripheral.m_Light.SetMode(false, 40, true);
        g_Display.SetMode(9, 0, 0);
        g_Display.m_byTestPattern = 5;
        g_Display.m_byModeSource = 2;
        strcpy(g_ScheduleManager.m_szRunningSchedule, "NIGHT.FYQ");
        g_ScheduleManager.m_dwStartTime = 1772366400u;
        strcpy(g_Enet.m_szHostName, "sign \"north\" & <east>");
        g_Enet.IpInstance()->nx_ip_address = 0x0A000102; // 10.0.1.2, the instance's current address
        g_Enet.SetDnsAddress("10.0.0.53", 0);
        g_Enet.SetRenewTimeStamp(3000000000L);
    }
};

const char kExpected[] = "<SYS>\r\n"
                         "<DIM mod=\"0\" val=\"40\"/>\r\n"
                         "<DSP mod=\"4\" tp=\"5\" src=\"2\"/>\r\n"
                         "<SCH name=\"NIGHT.FYQ\" tstamp=\"1772366400\"/>\r\n"
                         "<ADDR dhcp=\"sign &quot;north&quot; &amp; &lt;east&gt;\" ip=\"10.0.1.2\" "
                         "pri=\"10.0.0.53\" rtime=\"3000000000\"/>\r\n"
                         "</SYS>";

} // namespace

TEST_F(SystemFileTest, WritesTheRunningStateInTheFlashAndOnTheCard)
{
    MountCard();
    SetState();
    EXPECT_EQ(Write(), 1);
    EXPECT_EQ(FlashFile("SYSTEM.XML"), kExpected);
    EXPECT_EQ(FlashFlags("SYSTEM.XML"), 0u);
    EXPECT_EQ(CardFile("SYSTEM.XML"), kExpected) << "the card's copy is the same";
    WriteFile(m_dir + "/system.xml", kExpected);
    const auto attributes = Python("boot_reference.py", {"attributes", m_dir + "/system.xml"});
    EXPECT_NE(std::find(attributes.begin(), attributes.end(), "ADDR dhcp=sign \"north\" & <east>"),
              attributes.end());
    int status = -1;
    EXPECT_EQ(Shell("mtype -i " + Quote(SaveImage()) + " ::SYSTEM.XML", &status), kExpected);
}

// In the start-up test pattern nothing is written, and shared buffer 1 is free afterwards (a
// second thread can take it).
TEST_F(SystemFileTest, TheStartUpTestPatternIsNeverSaved)
{
    g_Display.SetMode(6, 0, 0);
    EXPECT_EQ(Write(), 1);
    EXPECT_EQ(FlashFile("SYSTEM.XML"), "<missing>");
    bool bTaken = false;
    Run(
        [&]
        {
            bTaken = GetBuffer1() != nullptr;
            PutBuffer1();
        },
        1000);
    EXPECT_TRUE(bTaken);
}

TEST_F(SystemFileTest, ReadingGivesTheStateBack)
{
    // The display keeps a test pattern in the modes that show one (2 and 11).
    struct Case
    {
        const char* dsp;
        int mode;
        int pattern; // -1: not kept by the display in this mode
        int source;
    };
    const Case cases[] = {
        {"<DSP mod=\"4\" tp=\"5\" src=\"2\"/>", 4, -1, 2},
        {"<DSP mod=\"2\" tp=\"22\" src=\"1\"/>", 0, -1, 1},
        {"<DSP mod=\"2\" tp=\"7\"/>", 2, 7, 0},
        {"<DSP mod=\"11\" tp=\"3\"/>", 11, 3, 0},
        {"<DSP mod=\"0\"/>", 0, -1, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.dsp);
        g_Display.SetMode(0, 0, 0);
        g_Display.m_byModeSource = 3;
        const std::string text =
            std::string("<SYS>\r\n<DIM mod=\"1\" val=\"60\"/>\r\n") + c.dsp +
            "\r\n<SCH name=\"\" tstamp=\"0\"/>\r\n"
            "<ADDR dhcp=\"sign &amp; co\" ip=\"10.9.8.7\" pri=\"1.2.3.4\" rtime=\"123\"/>\r\n"
            "</SYS>";
        ASSERT_EQ(PutFlash("SYSTEM.XML", text), TFS_OKAY);
        EXPECT_EQ(Read(), 1);
        EXPECT_EQ(g_Display.m_byMode, c.mode);
        if (c.pattern >= 0)
        {
            EXPECT_EQ(g_Display.m_byTestPattern, c.pattern);
        }
        EXPECT_EQ(g_Display.m_byModeSource, c.source);
    }
    EXPECT_EQ(g_Peripheral.m_Light.GetMode(), 1);
    EXPECT_STREQ(g_Enet.m_szRecordedHostName, "sign & co");
    EXPECT_EQ(std::vector<uint8_t>(g_Enet.m_abPublicIp, g_Enet.m_abPublicIp + 4),
              (std::vector<uint8_t>{10, 9, 8, 7}));
    EXPECT_EQ(g_Enet.m_lRenewTime, 123);
    EXPECT_STREQ(CFynXMLParser::s_szRunningSchedule, "");
}

// What one run saves, the next gets back: a display error comes back as mode 4, manual
// brightness as the level saved.
TEST_F(SystemFileTest, WhatIsWrittenReadsBack)
{
    SetState();
    strcpy(g_ScheduleManager.m_szRunningSchedule, "");
    ASSERT_EQ(Write(), 1);
    g_Display.SetMode(0, 0, 0);
    g_Display.m_byModeSource = 0;
    g_Peripheral.m_Light.SetMode(true, 0, false);
    memset(g_Enet.m_szRecordedHostName, 0, sizeof g_Enet.m_szRecordedHostName);
    EXPECT_EQ(Read(), 1);
    EXPECT_EQ(g_Display.m_byMode, 4);
    EXPECT_EQ(g_Display.m_byModeSource, 2);
    EXPECT_EQ(g_Peripheral.m_Light.GetMode(), 0);
    EXPECT_EQ(g_Peripheral.m_Light.m_byManualLevel, 40);
    EXPECT_STREQ(g_Enet.m_szRecordedHostName, g_Enet.m_szHostName);
    EXPECT_EQ(static_cast<uint32_t>(g_Enet.m_lRenewTime), 3000000000u);
}

// A running-schedule name longer than the reader keeps is cut at 110 characters.
TEST_F(SystemFileTest, ALongScheduleNameIsCutAtItsField)
{
    const std::string name(300, 'S');
    ASSERT_EQ(PutFlash("SYSTEM.XML", "<SYS><SCH name=\"" + name + "\" tstamp=\"5\"/></SYS>"), TFS_OKAY);
    Run(
        []
        {
            CSystemFile file;
            file.m_byParseState = XML_STATE_SYSTEM_ROOT;
            file.ParseFile("SYSTEM.XML");
        });
    EXPECT_EQ(std::string(CFynXMLParser::s_szRunningSchedule), name.substr(0, XML_NAME_SIZE));
    EXPECT_EQ(g_ScheduleManager.m_dwStartTime, 5u);
}

// The longest SYSTEM.XML the writer makes, every number at the longest its type prints and both
// names at their longest, each character escaped at its longest: as long as the room the
// controller keeps for it in the flash says (own_file_sizes.h).
TEST_F(SystemFileTest, TheLongestFileIsAsLongAsItsRoomSays)
{
    CLight& light = g_Peripheral.m_Light;
    light.m_bAutomatic = 255;
    light.m_bThermalDimming = 1;
    light.m_byReducedLevel = 255;
    light.m_byMaxBrightness = 255;
    g_Display.m_byMode = 255;
    g_Display.m_byTestPattern = 255;
    g_Display.m_byModeSource = 255;
    memset(g_ScheduleManager.m_szRunningSchedule, '"', sizeof g_ScheduleManager.m_szRunningSchedule - 1);
    g_ScheduleManager.m_dwStartTime = 4294967295u;
    memset(g_Enet.m_szHostName, '"', sizeof g_Enet.m_szHostName - 1);
    g_Enet.IpInstance()->nx_ip_address = 0xFFFFFFFF;
    CFynEnet::Address_to_long("223.255.255.254", g_Enet.m_abPrimaryDns);
    g_Enet.SetRenewTimeStamp(static_cast<int32_t>(4294967295u));
    EXPECT_EQ(Write(), 1);
    const std::string text = FlashFile("SYSTEM.XML");
    EXPECT_NE(text.find("mod=\"255\" val=\"255\""), std::string::npos) << text;
    EXPECT_NE(text.find("ip=\"255.255.255.255\" pri=\"223.255.255.254\" rtime=\"4294967295\""),
              std::string::npos)
        << text;
    EXPECT_EQ(text.size(), system_xml_largest()) << text;
}
