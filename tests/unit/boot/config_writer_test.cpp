// The CONFIG.XML writer: a file with every setting the reader takes, read, written back and read
// again, gives the same settings (an other file read in between changes them all, so nothing can
// pass by keeping an old value), and writing again gives the same bytes; "monrc" follows the
// network settings; colour keywords follow the depth; the discovery port is left out; texts of
// any kind leave a well-formed file; a full flash leaves the old file and the script alone.
#include "boot_support.h"

#include "DefaultConfigFile.h"
#include "KestApplicationLayer.h"
#include "daylight_saving.h"

#include <algorithm>
#include <cstring>
#include <map>

using namespace boot_test;

namespace
{

using Settings = std::map<std::string, std::string>;

std::string S(long long v)
{
    return std::to_string(v);
}

std::string Hex(const uint8_t* p, size_t n)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++)
    {
        s += kDigits[p[i] >> 4];
        s += kDigits[p[i] & 15];
    }
    return s;
}

std::string Env(const char* szName)
{
    const char* p = mon_getenv(szName);
    return p != nullptr ? p : "<unset>";
}

// Every setting the reader puts somewhere, by the attribute that carries it.
Settings Snapshot()
{
    Settings s;
    const CConfig& c = g_ConfigFile.m_Config;
    CDisplay& d = g_Display;
    CLight& light = g_Peripheral.m_Light;
    CClock& clock = g_Peripheral.m_Clock;
    CThermalDimmingManager& t = g_ThermalDimmingManager;
    CDebugLogger& dl = g_Log.m_DebugLogger;
    s["CFG type"] = S(c.m_dwRows) + "x" + S(c.m_dwCols) + " " + S(c.m_byColorType) + "/" +
                    S(c.m_byBitsPerPixel) + " " + S(d.m_bProductFlag);
    s["CFG mod"] = S(c.m_dwModuleRows) + "x" + S(c.m_dwModuleCols);
    s["CFG ds"] = c.m_szDisplayName;
    s["CFG datakey"] = S(c.m_byDataKey);
    s["CFG discovery"] = S(g_Comm.m_bDiscoveryEnabled);
    s["CFG multicast"] = S(g_Enet.m_bMulticast);
    s["CFG to"] = S(g_Peripheral.m_Temperature.GetTemperatureOffset());
    s["CFG rfr"] = S(d.m_byFrameRate);
    s["CFG logmax"] = S(g_Log.m_dwMaxLogSize);
    s["CFG loglevel"] = S(g_Log.m_byLevelMask);
    s["CFG mode"] = S(CKestApplicationLayer::m_bUseFlashFileSystem);
    s["CFG mid"] = std::string(d.m_DisplayDriver.m_szLogicName) + " " + S(d.m_DisplayDriver.m_byDisplayType);
    s["CFG gamma"] = S(c.m_wGamma);
    s["CFG t_mod"] = S(d.m_dwModuleDimming);
    s["CFG thermaldimming_mod"] = S(t.m_bModuleCheck);
    s["CFG thermaldimming_mlc"] = S(t.m_bMlcCheck);
    s["CFG thermaldimming_onboard"] = S(t.m_bOnboardCheck);
    s["CFG t_rel"] = S(t.m_dwReliefFloor);
    s["CFG tph"] = S(t.m_dwStartTemperature);
    s["CFG tpl"] = S(t.m_dwEndTemperature);
    s["CFG ldl"] = S(light.m_byMinBrightness);
    s["CFG hdl"] = S(light.m_byMaxBrightness);
    s["CFG autodimstart"] = S(light.m_wAutoDimStart);
    s["CFG autodimstop"] = S(light.m_wAutoDimStop);
    s["CFG bseq"] = S(d.m_bBootSequence);
    s["CFG pp"] = S(c.m_wPP);
    s["CFG dsn"] = S(c.m_dwDSN);
    s["CFG csn"] = S(c.m_dwCSN);
    s["CFG acsn"] = S(c.m_dwACSN);
    s["CFG acman"] = c.m_szACMan;
    s["CFG sdmode"] = S(g_SystemManager.m_dwSyncMode);
    s["CFG fc"] = S(d.m_bDoubleFace) + " " + S(d.m_byFaceCount);
    s["CFG mult"] = S(g_Comm.m_byKestMultiplier);
    s["CFG dlogmax"] = S(dl.m_dwMaxSize);
    s["CFG dlogserial"] = S(dl.m_bSerialEcho);
    s["CFG dlogip"] = S(dl.m_bIpEcho);
    s["CFG dlog"] = S(dl.m_bEnabled);
    s["CFG pingip"] = Hex(g_Enet.m_abPingIp, 4);
    s["CFG pinginterval"] = S(g_Enet.m_dwPingInterval);
    s["CFG debugnetwork"] = S(g_Enet.m_bNetworkDebug);
    std::string stypes;
    for (int i = 0; d.m_StypeManager.GetEntry(i) != nullptr; i++)
    {
        const CStype* p = d.m_StypeManager.GetEntry(i);
        stypes += S(p->m_byColorType) + "/" + S(p->m_byBitsPerPixel) + " " + S(p->m_nWidth) + " " +
                  S(p->m_nHeight) + " " + S(p->m_nX) + " " + S(p->m_nY) + " " + S(p->m_nPP) + ";";
    }
    s["STYPE"] = stypes;
    // (The discovery port is not written back.)
    std::string ports;
    for (int i = 0; g_Comm.GetEntry(i) != nullptr; i++)
    {
        const CCommEntry* p = g_Comm.GetEntry(i);
        if (p->m_byProtocol == COMM_PROTOCOL_DSC)
            continue;
        ports +=
            S(p->m_byType) + ":" + S(p->m_wNumber) + ":" + S(p->m_byProtocol) + ":" + S(p->m_dwBaud) + ";";
    }
    s["PORT"] = ports;
    s["PORT initstr"] = g_Comm.m_szModemInit;
    s["TIME dst"] = S(clock.m_bDaylightSavings);
    s["TIME zn"] = S(clock.m_nTimeZoneOffset);
    s["TIME std"] = clock.m_szTimeZone;
    s["TIME clk"] = S(clock.m_byClockSource);
    s["TIME sdt_dst"] = S(DST_start_mo) + "/" + S(DST_start_week) + " " + S(DST_start_hr);
    s["TIME edt_dst"] = S(DST_stop_mo) + "/" + S(DST_stop_week) + " " + S(DST_stop_hr);
    s["TIME sday_dst"] = S(DST_start_dy);
    s["TIME eday_dst"] = S(DST_stop_dy);
    s["NTP pri"] = clock.m_szTimeServer1;
    s["NTP sec"] = clock.m_szTimeServer2;
    s["NTP client"] = S(clock.m_bSNTPEnabled);
    s["NTP freq"] = S(clock.m_SNTPClient.m_dwPollPeriod);
    s["ADDR sw"] = S(g_Peripheral.m_Address.m_byConfiguredAddress);
    s["ADDR ip"] = Env("IPADD");
    s["ADDR msk"] = Env("NETMASK");
    s["ADDR gtw"] = Env("GIPADD");
    s["ADDR ping"] = S(g_Enet.m_bIcmp);
    s["ADDR http"] = S(g_Enet.m_bHttp);
    s["ADDR ertd"] = S(g_Peripheral.m_byErtdAddress);
    s["ADDR dhcp"] = g_Enet.m_szHostName;
    s["ADDR dsw"] = S(g_Peripheral.m_bDsw);
    s["ENET spd"] = S(g_Enet.m_dwSpeed);
    s["ENET dplx"] = S(g_Enet.m_dwDuplex);
    s["ENET tcp_timeout"] = S(g_Enet.m_dwTcpTimeout);
    s["DVI"] = S(d.m_dwDriverConfigA) + " " + S(d.m_dwDriverConfigB);
    s["SCRTY user"] = g_Enet.m_szUser;
    s["SCRTY pswrd"] = g_Enet.m_szPassword;
    s["SCRTY auth"] = S(g_Enet.m_bAuthentication);
    s["DYNDNS host"] = g_Enet.m_szDynDnsHost;
    s["DYNDNS user"] = g_Enet.m_szDynDnsUser;
    s["DYNDNS pswrd"] = g_Enet.m_szDynDnsPassword;
    s["DYNDNS router"] = S(g_Enet.m_bUseRouter);
    s["DNS"] = Hex(g_Enet.m_abPrimaryDns, 4) + " " + Hex(g_Enet.m_abSecondaryDns, 4);
    std::string outs;
    const CIOManager& io = g_Peripheral.m_IOManager;
    for (int i = 0; i < io.m_nPortCount; i++)
        outs += S(io.m_Ports[i].m_byPort) + " " + Hex(io.m_Ports[i].m_byMask, 5) + " " +
                S(io.m_Ports[i].m_dwNodeId) + ";";
    s["OUT"] = outs;
    s["Turvo"] = Hex(c.m_TurvoConfig.m_byData, _Turvo4_SIGN_CONFIG::kSize);
    s["LREG"] = Hex(c.m_LogicRegisters.m_byData, LOGIC_REGISTER_BLOCK::kSize);
    s["DSC url"] = g_WebClientManager.m_HttpDiagAppLayer.m_szServerURL;
    s["DSC client"] = S(g_WebClientManager.m_bUlvoEnabled);
    s["DSC cmp"] = S(g_WebClientManager.m_HttpDiagAppLayer.m_nCompressLevel);
    s["AUC url"] = g_WebClientManager.m_AutoUpdateHttpContext.m_szServerURL;
    s["AUC client"] = S(g_WebClientManager.m_bUpdateClientEnabled);
    const _SRNK4_SIGN_CONFIG& k = c.m_Sarnik4Config;
    std::string matrix;
    for (uint16_t w : k.m_wColorMatrix)
        matrix += S(w) + " ";
    s["GPRO"] = matrix + std::string(k.m_szGammaTable, strnlen(k.m_szGammaTable, sizeof k.m_szGammaTable)) +
                " " + S(k.m_byInterleaveControl) + " " + S(k.m_dwInterleaveMaskHigh) + " " +
                S(k.m_dwInterleaveMaskLow);
    s["SK4"] =
        std::string(k.m_szTranslationTable, strnlen(k.m_szTranslationTable, sizeof k.m_szTranslationTable)) +
        " " + S(d.m_DisplayDriver.m_byLinkFrameRate);
    const struct tm& r = g_SystemManager.m_tmAutoReset;
    s["AUTORESET"] = S(r.tm_mon) + "/" + S(r.tm_mday) + "/" + S(r.tm_year) + " " + S(r.tm_hour) + ":" +
                     S(r.tm_min) + " " + S(g_SystemManager.m_nFrequencyDays);
    return s;
}

// Switches the reader can only clear (or only set), and the display type it only adds bits to:
// a restart builds them anew, as this puts them back to their construction values. The lists
// (ports, sign sections, outputs) likewise start empty at each start.
void AsAtStart()
{
    g_ThermalDimmingManager.m_bModuleCheck = 1;
    g_ThermalDimmingManager.m_bMlcCheck = 1;
    g_ThermalDimmingManager.m_bOnboardCheck = 1;
    g_Display.m_bBootSequence = 1;
    g_WebClientManager.m_bUpdateClientEnabled = 0;
    g_Display.m_DisplayDriver.m_byDisplayType = 0;
    g_Comm.SetDefaultEntries();
    g_Display.m_StypeManager.m_nCount = 0;
    g_Peripheral.m_IOManager.m_nPortCount = 0;
}
const char* const kOneWay[] = {"CFG thermaldimming_mod", "CFG thermaldimming_mlc",
                               "CFG thermaldimming_onboard", "CFG bseq", "AUC client"};

class ConfigWriterTest : public BootUnitTest
{
  public:
    void Read(const std::string& text)
    {
        int result = -1;
        Run(
            [&]
            {
                g_ConfigFile.m_byParseState = XML_STATE_CONFIG_ROOT;
                result = g_ConfigFile.ParseBuffer(reinterpret_cast<const uint8_t*>(text.data()),
                                                  static_cast<uint32_t>(text.size()));
            });
        ASSERT_EQ(result, 1);
        ASSERT_EQ(g_ConfigFile.m_byParseState, XML_STATE_ROOT_CLOSED);
    }
    int Write()
    {
        int result = -1;
        Run([&] { result = g_ConfigFile.WriteCurrentConfig("CONFIG.XML"); });
        return result;
    }
    // The attributes of a text as ElementTree reads them ("tag name=value" lines).
    std::vector<std::string> Attributes(const std::string& text)
    {
        WriteFile(m_dir + "/config.xml", text);
        return Python("boot_reference.py", {"attributes", m_dir + "/config.xml"});
    }
};

} // namespace

TEST_F(ConfigWriterTest, ReadWrittenAndReadAgainKeepsEverySetting)
{
    const std::string full = ReadFile(SourcePath("../storage/fixtures/config_full.xml"));
    const std::string other = ReadFile(SourcePath("fixtures/config_other.xml"));
    ASSERT_FALSE(full.empty());
    ASSERT_FALSE(other.empty());

    AsAtStart();
    Read(full);
    const Settings first = Snapshot();
    ASSERT_EQ(Write(), 1);
    const std::string written = FlashFile("CONFIG.XML");
    EXPECT_NE(FlashFlags("CONFIG.XML") & TFS_FLAG_PROTECTED, 0u);
    EXPECT_FALSE(Attributes(written).empty()) << "well formed for Python:\n" << written;
    // The update client's port is read but not written back.
    const size_t auc = written.find("<AUC ");
    ASSERT_NE(auc, std::string::npos);
    EXPECT_EQ(written.substr(auc, written.find('\n', auc) - auc).find(" port="), std::string::npos) << written;

    // Another configuration changes every setting (all but those the reader cannot turn back).
    AsAtStart();
    Read(other);
    const Settings between = Snapshot();
    for (const auto& [key, value] : first)
    {
        const bool bOneWay = std::find(std::begin(kOneWay), std::end(kOneWay), key) != std::end(kOneWay);
        if (!bOneWay)
        {
            EXPECT_NE(between.at(key), value) << key << ": the other file must change it";
        }
    }

    AsAtStart();
    Read(written);
    const Settings again = Snapshot();
    for (const auto& [key, value] : first)
        EXPECT_EQ(again.at(key), value) << key << "\n" << written;

    ASSERT_EQ(Write(), 1);
    EXPECT_EQ(FlashFile("CONFIG.XML"), written) << "writing again gives the same bytes";
}

// The factory configuration, once running, is written with the settings it gave.
TEST_F(ConfigWriterTest, TheFactoryConfigurationReadsBackTheSame)
{
    AsAtStart();
    Run([] { CDefaultConfigFile().ToFile(nullptr, 0); });
    ASSERT_EQ(Write(), 1);
    // (The factory file names no face count: the writer makes it one.)
    const Settings first = Snapshot();
    const std::string written = FlashFile("CONFIG.XML");
    AsAtStart();
    Read(written);
    EXPECT_EQ(Snapshot(), first);
    ASSERT_EQ(Write(), 1);
    EXPECT_EQ(FlashFile("CONFIG.XML"), written);
}

// A sign layout whose counts cannot carry its gammas and records in one "SIGN" (a second "SIGN"
// set fewer modules and data distributors than the first configured) reads back the same.
TEST_F(ConfigWriterTest, ASignLayoutWithMoreConfiguredThanCountedReadsBackTheSame)
{
    const std::string layout =
        "<CFG><Turvo ver=\"4\">"
        "<SIGN pktsize=\"100\"><FACE gamma=\"3.0\" id=\"5\"/><FACE gamma=\"3.1\" id=\"6\"/>"
        "<DD id=\"3\" x=\"1\" y=\"2\" w=\"30\" h=\"40\"><ROW id=\"1\" h=\"20\"/><COL id=\"2\" w=\"15\"/></DD>"
        "<DD id=\"4\" x=\"5\" y=\"6\" w=\"70\" h=\"80\"/></SIGN>"
        "<SIGN ccrr=\"5\"><FACE gamma=\"2.9\" id=\"0\"/></SIGN></Turvo></CFG>";
    const std::string other = ReadFile(SourcePath("fixtures/config_other.xml"));
    AsAtStart();
    Read(layout);
    const std::string turvo = Snapshot().at("Turvo");
    ASSERT_EQ(Write(), 1);
    const std::string written = FlashFile("CONFIG.XML");
    AsAtStart();
    Read(other);
    ASSERT_NE(Snapshot().at("Turvo"), turvo);
    AsAtStart();
    Read(written);
    EXPECT_EQ(Snapshot().at("Turvo"), turvo) << written;
}

// Every colour keyword reads back as the colour it was written from, but 8 bits, which are
// "MONO256" whatever the colour type; a depth no keyword names is written by its depth.
TEST_F(ConfigWriterTest, ColourKeywordsReadBackAsTheSameColourButEightBitsAreMono256)
{
    struct Case
    {
        int type, bpp;
        const char* keyword;
        int readType, readBpp;
    };
    const Case cases[] = {
        {7, 24, "RGB16M", 7, 24}, {7, 16, "RGB64K", 7, 16}, {7, 15, "RGB32K", 7, 15}, {7, 8, "MONO256", 1, 8},
        {3, 8, "MONO256", 1, 8}, {1, 8, "MONO256", 1, 8},  {3, 4, "TRI64", 3, 4},    {1, 4, "MONO16", 1, 4},
        {3, 2, "TRI16", 3, 2},    {1, 6, "MONO64", 1, 6},   {7, 3, "RGB8", 7, 3},
        {1, 1, "MONO1", 1, 1},    {7, 12, "RGB32K", 7, 15},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(S(c.type) + "/" + S(c.bpp));
        g_ConfigFile.m_Config.m_byColorType = static_cast<uint8_t>(c.type);
        g_ConfigFile.m_Config.m_byBitsPerPixel = static_cast<uint8_t>(c.bpp);
        ASSERT_EQ(Write(), 1);
        const std::string written = FlashFile("CONFIG.XML");
        std::string type;
        for (const std::string& line : Attributes(written))
            if (line.rfind("CFG type=", 0) == 0)
                type = line.substr(9);
        EXPECT_EQ(type, S(g_ConfigFile.m_Config.m_dwRows) + "X" + S(g_ConfigFile.m_Config.m_dwCols) + c.keyword +
                            ".PLARN.Xum");
        g_ConfigFile.m_Config.m_byColorType = 0;
        g_ConfigFile.m_Config.m_byBitsPerPixel = 0;
        AsAtStart();
        Read(written);
        EXPECT_EQ(g_ConfigFile.m_Config.m_byColorType, c.readType);
        EXPECT_EQ(g_ConfigFile.m_Config.m_byBitsPerPixel, c.readBpp);
    }
}

// The discovery port is never written: a table whose only configured port is the discovery
// port writes the start records without it, and the other ports are written around it.
TEST_F(ConfigWriterTest, TheDiscoveryPortIsNotWritten)
{
    auto ports = [this](const std::string& text)
    {
        std::string s;
        for (const std::string& line : Attributes(text))
            if (line.rfind("PORT ", 0) == 0)
                s += line + ";";
        return s;
    };
    AsAtStart();
    Read("<CFG><PORT type=\"UDPIP\" num=\"3702\" protocol=\"DSC\"/></CFG>");
    ASSERT_NE(g_Comm.GetEntry(0), nullptr);
    ASSERT_EQ(Write(), 1);
    const std::string start = "PORT type=DIRECT;PORT num=1;PORT protocol=Kest;PORT baud=115200;"
                              "PORT type=DIRECT;PORT num=2;PORT protocol=RTD;PORT baud=19200;"
                              "PORT type=TCPIP;PORT num=3001;PORT protocol=Kest;PORT baud=0;";
    EXPECT_EQ(ports(FlashFile("CONFIG.XML")), start);

    AsAtStart();
    Read("<CFG><PORT type=\"TCPIP\" num=\"23\" protocol=\"DE\"/><PORT type=\"UDPIP\" num=\"3702\" "
         "protocol=\"DSC\"/><PORT type=\"DIRECT\" num=\"2\" protocol=\"RTD\" baud=\"9600\"/></CFG>");
    ASSERT_EQ(Write(), 1);
    EXPECT_EQ(ports(FlashFile("CONFIG.XML")),
              "PORT type=DIRECT;PORT num=1;PORT protocol=Kest;PORT baud=115200;"
              "PORT type=DIRECT;PORT num=2;PORT protocol=RTD;PORT baud=9600;"
              "PORT type=TCPIP;PORT num=3001;PORT protocol=Kest;PORT baud=0;"
              "PORT type=TCPIP;PORT num=23;PORT protocol=DEBUG;PORT baud=0;");
}

// A display with no faces configured is written with one, and has one from then on.
TEST_F(ConfigWriterTest, NoFacesBecomesOne)
{
    g_Display.m_bDoubleFace = 0;
    g_Display.m_byFaceCount = 0;
    ASSERT_EQ(Write(), 1);
    EXPECT_NE(FlashFile("CONFIG.XML").find(" fc=\"1\""), std::string::npos);
    EXPECT_EQ(g_Display.m_byFaceCount, 1);
}

// "monrc": the MAC address, address and mask, and the gateway only when one is set.
TEST_F(ConfigWriterTest, TheStartUpScriptFollowsTheNetworkSettings)
{
    txhost::with_cpu(
        []
        {
            mon_setenv("ETHERADD", "02:00:00:53:46:01");
            mon_setenv("IPADD", "10.1.2.3");
            mon_setenv("NETMASK", "255.255.255.0");
            mon_setenv("GIPADD", nullptr);
        });
    ASSERT_EQ(Write(), 1);
    EXPECT_EQ(FlashFile("monrc"),
              "set ETHERADD 02:00:00:53:46:01\nset IPADD 10.1.2.3\nset NETMASK 255.255.255.0\n");
    EXPECT_NE(FlashFlags("monrc") & TFS_FLAG_EXEC, 0u);
    EXPECT_NE(FlashFile("CONFIG.XML")
                  .find("<ADDR sw=\"0\" ertd=\"1\" ip=\"10.1.2.3\" msk=\"255.255.255.0\" gtw=\"\""),
              std::string::npos);
    txhost::with_cpu([] { mon_setenv("GIPADD", "10.1.2.254"); });
    ASSERT_EQ(Write(), 1);
    EXPECT_EQ(FlashFile("monrc"),
              "set ETHERADD 02:00:00:53:46:01\nset IPADD 10.1.2.3\nset NETMASK 255.255.255.0\n"
              "set GIPADD 10.1.2.254\n");
}

// Texts with markup characters, non-ASCII letters, stray bytes and control characters leave a
// file that parses; those a setting can hold come back the same.
TEST_F(ConfigWriterTest, AnyTextLeavesAWellFormedFile)
{
    struct Case
    {
        std::string text;
        std::string read; // as the reader gives it back
    };
    const Case cases[] = {
        {"A & B <C> \"D\" 'E'", "A & B <C> \"D\" 'E'"},
        {"Caf\xC3\xA9 \xE2\x82\xAC", "Caf\xC3\xA9 \xE2\x82\xAC"},
        {"Caf\xE9", "Caf\xC3\xA9"},
        {"tab\there", "tab?here"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.read);
        strncpy(g_ConfigFile.m_Config.m_szDisplayName, c.text.c_str(), CONFIG_TEXT_SIZE - 1);
        strncpy(g_Enet.m_szPassword, c.text.c_str(), ENET_LOGIN_SIZE - 1);
        ASSERT_EQ(Write(), 1);
        const std::string written = FlashFile("CONFIG.XML");
        ASSERT_FALSE(Attributes(written).empty()) << written;
        memset(g_ConfigFile.m_Config.m_szDisplayName, 0, CONFIG_TEXT_SIZE);
        AsAtStart();
        Read(written);
        EXPECT_EQ(std::string(g_ConfigFile.m_Config.m_szDisplayName), c.read);
        EXPECT_EQ(std::string(g_Enet.m_szPassword), c.read);
    }
}

// A flash with no room for the file: the result says so, the old file and "monrc" stay.
TEST_F(ConfigWriterTest, AFullFlashKeepsTheOldFileAndScript)
{
    ASSERT_EQ(Write(), 1);
    const std::string before = FlashFile("CONFIG.XML");
    const std::string script = FlashFile("monrc");
    // The protected drive, where the configuration lives, is filled up with files of falling
    // sizes until not even a small one fits (the adds compact the deleted copies' space away).
    int nFiles = 0;
    for (size_t size = 1u << 20; size >= 256; size /= 2)
        while (PutFlash(("FILL" + S(nFiles) + ".BIN").c_str(), std::string(size, 'f'), "p") == TFS_OKAY)
            nFiles++;
    ASSERT_GT(nFiles, 0);
    // The new file is some 700 bytes longer (each "&" written as "&amp;"): more than the old
    // copy's place and the erased room left hold.
    memset(g_ConfigFile.m_Config.m_szDisplayName, '&', CONFIG_TEXT_SIZE - 1);
    memset(g_Enet.m_szPassword, '&', ENET_LOGIN_SIZE - 1);
    EXPECT_EQ(Write(), 0);
    EXPECT_EQ(FlashFile("CONFIG.XML"), before);
    EXPECT_EQ(FlashFile("monrc"), script);
}

// The network product's factory file: ElementTree reads it as written, and the reader takes it
// back to its closing root, its values reaching their owners. With a ready card it is stored
// there too; with neither store it reports failure.
TEST_F(ConfigWriterTest, TheNetworkProductFactoryFileReadsBack)
{
    AsAtStart();
    int result = -1;
    Run([&] { result = g_ConfigFile.WriteFenloDefaultConfig("CONFIG.XML"); });
    EXPECT_EQ(result, 1);
    const std::string written = FlashFile("CONFIG.XML");
    EXPECT_NE(FlashFlags("CONFIG.XML") & TFS_FLAG_PROTECTED, 0u);
    const std::vector<std::string> attributes = Attributes(written);
    const char* const kExpected[] = {
        "CFG type=64x256RGB16M.PLARN.Xum", "CFG mid=KM4069185.RBF", "CFG ds=Plarion Display", "CFG gamma=2.50",
        "CFG logmax=100000", "CFG rfr=60", "CFG bseq=ON", "CFG mod=16X16", "CFG fc=1", "CFG loglevel=0xFF",
        "ADDR ip=172.16.192.25", "ADDR msk=255.255.0.0", "ADDR gtw=0.0.0.0", "ADDR hph=53000",
        "DNS pri=0.0.0.0", "PORT num=3002", "TIME zn=-360", "NTP freq=1440", "DSC cmp=9", "BRW cmp=9",
        "BRX client=ON", "ENET dplx=AUTO", "SCRTY user=Admin", "DIM ld=OFF", "BRLO pi=30"};
    for (const char* szLine : kExpected)
        EXPECT_NE(std::find(attributes.begin(), attributes.end(), szLine), attributes.end()) << szLine;
    EXPECT_EQ(written.substr(written.size() - 6), "</CFG>");

    const Settings s = Snapshot();
    EXPECT_EQ(s.at("CFG type"), "64x256 7/24 0");
    EXPECT_EQ(s.at("CFG ds"), "Plarion Display");
    EXPECT_EQ(s.at("CFG gamma"), "250");
    EXPECT_EQ(s.at("CFG mod"), "16x16");
    EXPECT_EQ(s.at("CFG rfr"), "60");
    EXPECT_EQ(s.at("CFG loglevel"), "255");
    EXPECT_EQ(s.at("CFG fc"), "0 1");
    EXPECT_EQ(s.at("PORT"), "1:1:1:115200;1:2:2:19200;2:3001:1:19200;4:3002:2:19200;");
    EXPECT_EQ(s.at("ADDR ip"), "172.16.192.25");
    EXPECT_EQ(s.at("ADDR gtw"), "0.0.0.0");
    EXPECT_EQ(s.at("TIME dst"), "1");
    EXPECT_EQ(s.at("TIME zn"), "-360");
    EXPECT_EQ(s.at("NTP freq"), S(1440 * 120));
    EXPECT_EQ(s.at("NTP client"), "1");
    EXPECT_EQ(s.at("DSC cmp"), "9");
    EXPECT_EQ(s.at("SCRTY user"), "Admin");
    EXPECT_EQ(s.at("SCRTY auth"), "0");

    // With a ready card: the same file in both stores, read back from the card.
    MountCard();
    Run([&] { result = g_ConfigFile.WriteFenloDefaultConfig("FENLO.XML"); });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(FlashFile("FENLO.XML"), written);
    EXPECT_EQ(CardFile("FENLO.XML"), written);

    // Neither store: the flash is full and the card is gone.
    m_card.Unmount();
    g_SystemManager.m_bCardMounted = 0;
    int nFiles = 0;
    for (size_t size = 1u << 20; size >= 256; size /= 2)
        while (PutFlash(("FILL" + S(nFiles) + ".BIN").c_str(), std::string(size, 'f'), "p") == TFS_OKAY)
            nFiles++;
    m_console.clear();
    Run([&] { result = g_ConfigFile.WriteFenloDefaultConfig("OTHER.XML"); });
    EXPECT_EQ(result, 0);
    EXPECT_NE(m_console.find("Error saving to flash\n"), std::string::npos);
}
