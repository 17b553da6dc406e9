// A factory-new controller (no CONFIG.XML in its flash) writes the factory configuration file
// at its first boot, reads it back, and comes up on it.
#include "config_helpers.h"

#include "ConfigFile.h"

using namespace config_test;

namespace
{
const char kFactoryFile[] =
    "<CFG type=\"64x256RGB16M.PLARN.Xum\" ds=\"Xum Display\" to=\"0\" tph=\"65\" tpl=\"55\" ldl=\"6\" "
    "hdl=\"100\" logmax=\"100000\" gamma=\"2.50\" mid=\"KM4069185.RBF\">\r\n"
    "<ADDR sw=\"\" ertd=\"1\" ip=\"172.16.192.25\" msk=\"255.255.0.0\"/>\r\n"
    "<PORT type=\"DIRECT\" num=\"1\" protocol=\"Kest\" baud=\"115200\"/>\r\n"
    "<PORT type=\"TCPIP\" num=\"3001\"  protocol=\"Kest\"/>\r\n"
    "<ENET spd=\"AUTO\" dplx=\"AUTO\"/>\r\n"
    "</CFG>";
} // namespace

TEST_F(FirmwareTest, FactoryNewControllerComesUpOnTheFactoryConfiguration)
{
    Boot();
    ASSERT_TRUE(AdvanceUntil(FirmwareTest::BootCompleted, 1000));

    // The factory file, byte for byte, in the protected flash; well formed for Python too.
    const std::string stored = FlashFile("CONFIG.XML");
    EXPECT_EQ(stored, kFactoryFile);
    EXPECT_NE(FlashFlags("CONFIG.XML") & TFS_FLAG_PROTECTED, 0u);
    EXPECT_EQ(ElementTreeVerdict(stored), "ok");
    EXPECT_EQ(LogCount(6, "CONFIG.XML"), 1) << "the missing file is logged once";
    EXPECT_EQ(LogCount(3, "CONFIG.XML"), 0);

    // Its values reached their owners.
    EXPECT_EQ(Env("IPADD"), "172.16.192.25");
    EXPECT_EQ(Env("NETMASK"), "255.255.0.0");
    ASSERT_EQ(g_Comm.m_nEntries, 4) << "the factory ports take the slots of the start records";
    EXPECT_EQ(g_Comm.GetEntry(0)->m_byType, COMM_TYPE_DIRECT);
    EXPECT_EQ(g_Comm.GetEntry(0)->m_wNumber, 1);
    EXPECT_EQ(g_Comm.GetEntry(0)->m_dwBaud, 115200u);
    EXPECT_EQ(g_Comm.GetEntry(0)->m_byProtocol, COMM_PROTOCOL_KEST);
    EXPECT_EQ(g_Comm.GetEntry(2)->m_byType, COMM_TYPE_TCPIP);
    EXPECT_EQ(g_Comm.GetEntry(2)->m_wNumber, 3001);
    EXPECT_EQ(g_Comm.GetEntry(2)->m_byProtocol, COMM_PROTOCOL_KEST);
    EXPECT_EQ(g_Enet.m_dwSpeed, 100u);
    EXPECT_EQ(g_Enet.m_dwDuplex, 100u);
    EXPECT_EQ(g_Peripheral.m_byErtdAddress, 1);
    EXPECT_EQ(g_Peripheral.m_Address.m_byConfiguredAddress, 0);
    EXPECT_EQ(g_ThermalDimmingManager.m_dwStartTemperature, 65u);
    EXPECT_EQ(g_ThermalDimmingManager.m_dwEndTemperature, 55u);
    EXPECT_EQ(g_Peripheral.m_Light.m_byMinBrightness, 6);
    EXPECT_EQ(g_Peripheral.m_Light.m_byMaxBrightness, 100);
    EXPECT_EQ(g_Log.m_dwMaxLogSize, 100000u);
    EXPECT_EQ(g_Peripheral.m_Temperature.GetTemperatureOffset(), 0);
    // The boot loaded the logic image, which added its version to the name.
    EXPECT_EQ(std::string(g_Display.m_DisplayDriver.m_szLogicName).substr(0, 14), "KM4069185.RBF-");
    // The root's attributes went to the factory object, whose records are the defaults anyway.
    EXPECT_EQ(g_ConfigFile.m_Config.m_dwRows, 64u);
    EXPECT_EQ(g_ConfigFile.m_Config.m_dwCols, 256u);
    EXPECT_EQ(g_ConfigFile.m_Config.m_byBitsPerPixel, 24);
    EXPECT_EQ(g_ConfigFile.m_Config.m_wGamma, 250);
}

TEST_F(FirmwareTest, TheStoredFactoryFileIsReadAgainWithoutBeingRewritten)
{
    Boot();
    ASSERT_TRUE(AdvanceUntil(FirmwareTest::BootCompleted, 1000));
    const uint32_t before = tfshdr_address(mon_tfsstat("CONFIG.XML"));
    int result = -1;
    ASSERT_TRUE(RunInThread([&] { result = g_ConfigFile.FromFile(nullptr); }));
    EXPECT_EQ(result, 1);
    EXPECT_EQ(tfshdr_address(mon_tfsstat("CONFIG.XML")), before) << "the file was not written again";
    EXPECT_EQ(LogCount(6, "CONFIG.XML"), 1);
    // Now the global object read the root: the factory file names the factory display, the
    // name the first boot had from the record's defaults.
    EXPECT_STREQ(g_ConfigFile.m_Config.m_szDisplayName, "Xum Display");
    EXPECT_EQ(g_Comm.m_nEntries, 4) << "reading the file again adds no port it holds";
}
