// CONFIG.XML and its candidate CONFIG.TMP in the running firmware: a stored file reaches the
// owners; missing, malformed, truncated, oversized, wrongly encoded and hostile files take the
// fallback with an event-log entry and never hang; a rejected candidate leaves the running
// settings as they were. Also the framework's file-type rules and the whole-file read.
#include "config_helpers.h"

#include "ConfigFile.h"
#include "FynXMLParser.h"

#include <vector>

using namespace config_test;

namespace
{

std::string Repeat(const std::string& s, size_t n)
{
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; i++)
        out += s;
    return out;
}

struct BadFile
{
    const char* what;
    std::string content;
    const char* logText; // the event type 3 text, with "%s" for the file name
};

std::vector<BadFile> BadFiles()
{
    const std::string laughs = "<!DOCTYPE CFG [<!ENTITY a \"aaaaaaaaaa\">"
                               "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
                               "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
                               "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
                               "<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">"
                               "<!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\">"
                               "<!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\">]><CFG ds=\"&g;\"/>";
    std::string oversized = "<CFG tph=\"91\">" + std::string(XML_MAX_FILE_SIZE, ' ') + "</CFG>";
    return {
        {"malformed", "<CFG tph=\"77\"><PORT num=\"9\"></ADDR></CFG>", "%s"},
        {"truncated", "<CFG tph=\"78\">\r\n<ADDR sw=\"3\"/>\r\n<PORT type=\"TCPIP\" num=\"30", "%s"},
        {"empty", "", "%s"},
        {"binary", std::string("\x00\x01\xFF\xFE\x80garbage", 12), "%s"},
        {"Latin-1 text undeclared", "<CFG ds=\"Caf\xE9\"/>", "%s"},
        {"unknown encoding", "<?xml version=\"1.0\" encoding=\"X-NOWHERE\"?><CFG/>", "%s"},
        {"deep nesting", "<CFG>" + Repeat("<a>", 100000) + Repeat("</a>", 100000) + "</CFG>", "%s"},
        {"huge attribute", "<CFG ds=\"" + std::string(200000, 'x') + "\"/>", "%s"},
        {"entity expansion", laughs, "%s"},
        {"external entity", "<!DOCTYPE CFG [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><CFG ds=\"&e;\"/>",
         "%s"},
        {"oversized", oversized, "%s too large"},
    };
}

std::string LogText(const char* pattern, const char* name)
{
    char text[128];
    snprintf(text, sizeof text, pattern, name);
    return text;
}

// A snapshot of settings that a configuration can change.
std::string Settings()
{
    std::string s = std::to_string(g_ThermalDimmingManager.m_dwStartTemperature) + "|" +
                    std::to_string(g_Comm.m_nEntries) + "|" + g_ConfigFile.m_Config.m_szDisplayName + "|" +
                    g_ConfigFile.m_Config.m_Sarnik4Config.m_szGammaTable + "|" + Env("IPADD") + "|" +
                    std::to_string(g_Enet.m_dwSpeed) + "|" + std::to_string(g_Display.m_byFrameRate) +
                    "|" + std::to_string(g_Peripheral.m_Light.m_byMaxBrightness) + "|" +
                    std::to_string(g_ConfigFile.m_Config.m_TurvoConfig.Get16(_Turvo4_SIGN_CONFIG::kPktSize));
    return s;
}

class CScheduleFile : public CFynXMLParser
{
  public:
    int GetFileType() override { return XML_FILE_SCHEDULE; }
};

class CTypedFile : public CFynXMLParser
{
  public:
    explicit CTypedFile(int nType) : m_nType(nType) {}
    int GetFileType() override { return m_nType; }
    int m_nType;
};

void BootAndSettle(FirmwareTest& test)
{
    ASSERT_TRUE(test.AdvanceUntil(FirmwareTest::BootCompleted, 1000));
}

} // namespace

TEST_F(FirmwareTest, AStoredConfigurationReachesItsOwners)
{
    Boot();
    BootAndSettle(*this);
    const int nLogged = LogSize();
    ASSERT_EQ(
        PutFlashFile("CONFIG.XML",
                     "<CFG type=\"32x128TRI256.GP.Xum\" ds=\"East &amp; West\" tph=\"72\" rfr=\"30\">\r\n"
                     "<ADDR ip=\"10.20.30.40\" msk=\"255.255.0.0\"/>\r\n"
                     "<PORT type=\"UDPIP\" num=\"3702\" protocol=\"DSC\"/>\r\n"
                     "<GPRO gtable=\"G28.HEX\"><SK4 ttable=\"T.HEX\" spd=\"120\"/></GPRO>\r\n"
                     "</CFG>",
                     "p"),
        0);
    int result = -1;
    ASSERT_TRUE(RunInThread([&] { result = g_ConfigFile.FromFile(nullptr); }));
    EXPECT_EQ(result, 1);
    EXPECT_EQ(g_ConfigFile.m_Config.m_dwRows, 32u);
    EXPECT_EQ(g_ConfigFile.m_Config.m_byBitsPerPixel, 8);
    EXPECT_STREQ(g_ConfigFile.m_Config.m_szDisplayName, "East & West");
    EXPECT_EQ(g_Display.m_bProductFlag, 1);
    EXPECT_EQ(g_ThermalDimmingManager.m_dwStartTemperature, 72u);
    EXPECT_EQ(g_Display.m_byFrameRate, 30);
    EXPECT_EQ(Env("IPADD"), "10.20.30.40");
    EXPECT_EQ(g_Comm.GetEntry(g_Comm.m_nEntries - 1)->m_byProtocol, COMM_PROTOCOL_DSC);
    EXPECT_STREQ(g_ConfigFile.m_Config.m_Sarnik4Config.m_szGammaTable, "G28.HEX");
    EXPECT_EQ(g_Display.m_DisplayDriver.m_byLinkFrameRate, 120);
    EXPECT_EQ(LogSize(), nLogged) << "reading a stored file logs nothing";
}

TEST_F(FirmwareTest, UnusableConfigurationFilesFallBackWithAnEventLogEntry)
{
    Boot();
    BootAndSettle(*this);
    for (const BadFile& bad : BadFiles())
    {
        SCOPED_TRACE(bad.what);
        ASSERT_EQ(PutFlashFile("CONFIG.XML", bad.content, "p"), 0);
        const int logged = LogCount(3, LogText(bad.logText, "CONFIG.XML"));
        int result = -1;
        ASSERT_TRUE(RunInThread([&] { result = g_ConfigFile.FromFile(nullptr); }))
            << "the read must not hang";
        EXPECT_EQ(result, 0);
        EXPECT_EQ(LogCount(3, LogText(bad.logText, "CONFIG.XML")), logged + 1);
        EXPECT_NE(FlashFile("CONFIG.XML"), bad.content) << "the unusable file is deleted";
    }
    // Values read before the fault stay in force (the malformed file's first attributes).
    EXPECT_EQ(g_ThermalDimmingManager.m_dwStartTemperature, 78u);
    EXPECT_EQ(g_Peripheral.m_Address.m_byConfiguredAddress, 3);
    // An oversized file is refused before anything of it is read.
    EXPECT_NE(g_ThermalDimmingManager.m_dwStartTemperature, 91u);
}

TEST_F(FirmwareTest, AMissingConfigurationIsReplacedByTheFactoryFileWhoeverReadsIt)
{
    Boot();
    BootAndSettle(*this);
    ASSERT_EQ(mon_tfsunlink("CONFIG.XML"), 0);
    int result = -1;
    ASSERT_TRUE(RunInThread([&] { result = g_ConfigFile.FromFile(nullptr); }));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(LogCount(6, "CONFIG.XML"), 2);
    EXPECT_EQ(FlashFile("CONFIG.XML").substr(0, 35), "<CFG type=\"64x256RGB16M.PLARN.Xum\" ");
    EXPECT_EQ(g_Comm.m_nEntries, 4) << "the factory file was read back";
}

TEST_F(FirmwareTest, ARejectedCandidateLeavesTheRunningSettingsUntouched)
{
    Boot();
    BootAndSettle(*this);
    const std::string running = Settings();
    const std::string config = FlashFile("CONFIG.XML");
    // Each bad candidate starts with values that would change the settings if they were read.
    const std::string prefix = "<CFG ds=\"Changed\" tph=\"99\" rfr=\"20\" hdl=\"50\">"
                               "<ADDR ip=\"10.9.9.9\"/><PORT type=\"TCPIP\" num=\"4000\" protocol=\"Kest\"/>"
                               "<ENET spd=\"10\"/><GPRO gtable=\"BAD.HEX\"/>"
                               "<Turvo v=\"1\"><SIGN pktsize=\"5\"/></Turvo>";
    std::vector<BadFile> candidates = BadFiles();
    for (BadFile& c : candidates)
        if (c.content.rfind("<CFG", 0) == 0 && c.content.find("<!DOCTYPE") == std::string::npos)
            c.content = prefix + c.content; // the values come first, the fault after them
    // The candidate is its upload's to refuse, with the reason the reader gives: it is kept as it
    // came, for the host to read back and mend, and logged as no damaged file of the controller's.
    for (const BadFile& bad : candidates)
    {
        SCOPED_TRACE(bad.what);
        ASSERT_EQ(PutFlashFile("CONFIG.TMP", bad.content, "p"), 0);
        const int logged = LogSize();
        int result = -1;
        std::string reason;
        ASSERT_TRUE(RunInThread(
            [&]
            {
                CConfigFile candidate;
                result = candidate.FromFile("CONFIG.TMP");
                reason = candidate.ParseError();
            }));
        EXPECT_EQ(result, 0);
        EXPECT_NE(reason, "");
        EXPECT_EQ(Settings(), running);
        EXPECT_EQ(LogSize(), logged) << "the upload that read it logs the refusal";
        EXPECT_EQ(FlashFile("CONFIG.TMP"), bad.content)
            << "kept as it came, and nothing written in its place";
        EXPECT_EQ(FlashFile("CONFIG.XML"), config);
    }
    // A well-formed candidate without a configuration is not one either; it is left alone.
    ASSERT_EQ(PutFlashFile("CONFIG.TMP", "<SYS><CONF/></SYS>", "p"), 0);
    int result = -1;
    ASSERT_TRUE(RunInThread(
        [&]
        {
            CConfigFile candidate;
            result = candidate.FromFile("CONFIG.TMP");
        }));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(Settings(), running);
    // No candidate at all: logged as missing, nothing is written.
    ASSERT_EQ(mon_tfsunlink("CONFIG.TMP"), 0);
    ASSERT_TRUE(RunInThread(
        [&]
        {
            CConfigFile candidate;
            result = candidate.FromFile("CONFIG.TMP");
        }));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(LogCount(6, "CONFIG.TMP"), 1);
    EXPECT_EQ(FlashFile("CONFIG.TMP"), "<missing>");
    EXPECT_EQ(Settings(), running);
}

TEST_F(FirmwareTest, AnAcceptedCandidatePushesItsValues)
{
    Boot();
    BootAndSettle(*this);
    const std::string candidateText = "<CFG ds=\"Candidate\" tph=\"81\"><ADDR ip=\"10.1.1.1\"/>"
                                      "<GPRO gtable=\"NEW.HEX\"/></CFG>";
    ASSERT_EQ(PutFlashFile("CONFIG.TMP", candidateText, "p"), 0);
    int result = -1;
    std::string candidateName;
    ASSERT_TRUE(RunInThread(
        [&]
        {
            CConfigFile candidate;
            result = candidate.FromFile("CONFIG.TMP");
            candidateName = candidate.m_Config.m_szDisplayName;
        }));
    EXPECT_EQ(result, 1);
    EXPECT_EQ(g_ThermalDimmingManager.m_dwStartTemperature, 81u);
    EXPECT_EQ(Env("IPADD"), "10.1.1.1");
    // The root's attributes went to the candidate's own record, the blocks to the running one.
    EXPECT_EQ(candidateName, "Candidate");
    EXPECT_STRNE(g_ConfigFile.m_Config.m_szDisplayName, "Candidate");
    EXPECT_STREQ(g_ConfigFile.m_Config.m_Sarnik4Config.m_szGammaTable, "NEW.HEX");
    EXPECT_EQ(FlashFile("CONFIG.TMP"), candidateText) << "the protocol replaces CONFIG.XML with it";
}

TEST_F(FirmwareTest, FileTypesChooseTheirStartStateDefaultNameAndResult)
{
    Boot();
    BootAndSettle(*this);
    const int before = LogSize();
    int result = -1;
    // A schedule needs a name; without one no store is touched.
    ASSERT_TRUE(RunInThread(
        [&]
        {
            CScheduleFile schedule;
            result = schedule.FromFile(nullptr);
        }));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(LogSize(), before);
    // A missing schedule file: missing (type 6) and "ParseFile Error" (type 0).
    ASSERT_TRUE(RunInThread(
        [&]
        {
            CScheduleFile schedule;
            result = schedule.FromFile("NIGHT.FYQ");
        }));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(LogCount(6, "NIGHT.FYQ"), 1);
    EXPECT_EQ(LogCount(0, "ParseFile Error"), 1);
    EXPECT_EQ(mon_tfsstat("NIGHT.FYQ"), nullptr) << "a host's schedule: nothing is written in its place";
    // A schedule file that parses but never opens its root: the state reached is the type.
    ASSERT_EQ(PutFlashFile("DAY.FYQ", "<PL/>"), 0);
    ASSERT_TRUE(RunInThread(
        [&]
        {
            CScheduleFile schedule;
            result = schedule.FromFile("DAY.FYQ");
        }));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(LogCount(XML_STATE_SCHEDULE_ROOT, "Error Parsing State"), 1);
    EXPECT_EQ(FlashFile("DAY.FYQ"), "<PL/>");
    // A legacy schedule is handed on unparsed to the schedule engine, which runs it and logs
    // it as a started schedule (type 4).
    ASSERT_EQ(PutFlashFile("OLD.OSC", std::string(64, '\x01')), 0);
    const int beforeLegacy = LogSize();
    ASSERT_TRUE(RunInThread(
        [&]
        {
            CScheduleFile schedule;
            result = schedule.FromFile("OLD.OSC");
        }));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(LogSize(), beforeLegacy + 1);
    EXPECT_EQ(LogCount(4, "OLD.OSC"), 1);
    EXPECT_EQ(FlashFile("OLD.OSC"), std::string(64, '\x01'));
    // The results of ToFile are fixed by type; there is no type 8.
    const int expected[11] = {0, 1, 0, 1, 1, 1, 1, 0, 0, 0, 1};
    for (int type = 0; type <= 10; type++)
    {
        ASSERT_TRUE(RunInThread(
            [&]
            {
                CTypedFile file(type);
                result = file.ToFile(type == XML_FILE_SCHEDULE ? "X.FYQ" : nullptr, 0);
            }));
        EXPECT_EQ(result, expected[type]) << "type " << type;
    }
    // Other types are not read at all.
    for (int type : {0, 3, 4, 6, 7, 8, 11})
    {
        ASSERT_TRUE(RunInThread(
            [&]
            {
                CTypedFile file(type);
                result = file.FromFile("CONFIG.XML");
            }));
        EXPECT_EQ(result, 0) << "type " << type;
    }
}

TEST_F(FirmwareTest, WholeFileReadTakesOnlyFilesSmallerThanTheBuffer)
{
    Boot();
    BootAndSettle(*this);
    ASSERT_EQ(PutFlashFile("DATA.BIN", std::string(100, 'd')), 0);
    std::vector<uint8_t> buffer(200, 0xEE);
    uint32_t n100 = 1, n101 = 1, nMissing = 1;
    ASSERT_TRUE(RunInThread(
        [&]
        {
            n100 = g_SystemManager.OpenFileToBuffer("DATA.BIN", buffer.data(), 100);
            nMissing = g_SystemManager.OpenFileToBuffer("NONE.BIN", buffer.data(), 200);
            n101 = g_SystemManager.OpenFileToBuffer("DATA.BIN", buffer.data(), 101);
        }));
    EXPECT_EQ(n100, 0u);
    EXPECT_EQ(nMissing, 0u);
    EXPECT_EQ(n101, 100u);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 100), std::string(100, 'd'));
    EXPECT_EQ(buffer[100], 0xEE) << "nothing beyond the file";
    EXPECT_EQ(g_SystemManager.IsCardReady(), 0);
}
