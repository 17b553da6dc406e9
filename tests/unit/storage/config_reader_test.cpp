// The CONFIG.XML reader: a file with every element and attribute the reader knows puts each
// value into its owner (one table over all of them, checked complete against the fixture as
// Python's ElementTree reads it), then the parse rules and the bounds, case by case.
#include "Managers.h"
#include "KestApplicationLayer.h"
#include "daylight_saving.h"
#include "storage_test_support.h"

#include "board.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

using storage_test::ParseConfigText;

namespace
{

// Parses one large document a single time and compares the resulting globals with a table keyed by
// element and attribute. A Python script lists the fixture's pairs on its own, and at the end
// those pairs and the table's are compared in both directions, so support for a new attribute
// needs an entry in the fixture and a row here. Rows are evaluated after the whole parse and show
// the final state: where several elements write one field, the row holds what was left at the end.
// The helpers render blocks and lists as text, which lets one row check a whole matrix or port
// list.
std::string S(long long v)
{
    return std::to_string(v);
}

std::string Bytes(const uint8_t* p, size_t n, char sep = '.')
{
    std::string s;
    for (size_t i = 0; i < n; i++)
        s += (i ? std::string(1, sep) : std::string()) + std::to_string(p[i]);
    return s;
}

// The layout is a block read by byte offset through Get8 and Get16, so each check has to use the
// width its value was stored with.
const _Turvo4_SIGN_CONFIG& Turvo()
{
    return g_ConfigFile.m_Config.m_TurvoConfig;
}
// Also read by offset, with Get8, Get16 and Get32; "wfreq" and "turvoid" need the 32-bit form, as
// 3000000000 would not fit a smaller one.
const LOGIC_REGISTER_BLOCK& Lreg()
{
    return g_ConfigFile.m_Config.m_LogicRegisters;
}
// Unlike the two blocks above, this one has ordinary members, so its rows read them directly.
const _SRNK4_SIGN_CONFIG& Srnk4()
{
    return g_ConfigFile.m_Config.m_Sarnik4Config;
}
// Byte offset of distributor k within the layout. A field's own offset is added to it, as in Dd(2)
// + kDdW; the rows below all look at distributor 2.
uint32_t Dd(uint32_t k)
{
    return _Turvo4_SIGN_CONFIG::DdOffset(k);
}

// Prints nine 16-bit words as signed numbers. The storage is unsigned, so a coefficient of -200 is
// held as 65336, and without the cast it would print that way and match no expected text.
std::string Matrix(const uint16_t* p)
{
    std::string s;
    for (int i = 0; i < 9; i++)
        s += (i ? " " : "") + S(static_cast<int16_t>(p[i]));
    return s;
}

// Copies the nine coefficients out through Get16, two bytes apart, and leaves the printing to
// Matrix. Going through Get16 keeps the block's byte order and alignment out of the test; the last
// word starts 16 bytes after kColorMatrix.
std::string TurvoMatrix()
{
    uint16_t w[9];
    for (uint32_t i = 0; i < 9; i++)
        w[i] = Turvo().Get16(_Turvo4_SIGN_CONFIG::kColorMatrix + 2 * i);
    return Matrix(w);
}

// Walks the entries until GetEntry returns null and prints each as "type:number:baud:protocol". In
// the expected text "4:3702:57600:7" is the fourth port, and 0 is the baud rate of the third
// entry, 2:3001. The whole list is compared, so an extra, missing or reordered port fails too.
std::string Ports()
{
    std::string s;
    for (int i = 0; g_Comm.GetEntry(i) != nullptr; i++)
    {
        const CCommEntry* e = g_Comm.GetEntry(i);
        s += (i ? " " : "") + S(e->m_byType) + ":" + S(e->m_wNumber) + ":" + S(e->m_dwBaud) + ":" +
             S(e->m_byProtocol);
    }
    return s;
}

// One attribute and the state it must lead to. Attributes that only make sense together, such as
// an id and the value stored under it, have a row each but may share the same check.
struct Expectation
{
    // Points at a string literal, so nothing is owned here; it becomes a std::string when the pair
    // goes into the set for the coverage check.
    const char* element;
    const char* attribute;
    std::function<std::string()> actual; // null: read, no effect of its own
    // Stays empty in rows without a function, where it is not looked at.
    std::string expected;
};

// Adds nothing to its base; it gives this test a suite name of its own, apart from the rule tests.
class ConfigReader : public storage_test::ConfigReaderTest
{
};

} // namespace

// The order matters: the sandbox is set up, the fixture is parsed, the objects the rows refer to
// are looked up, and only then is the table built and evaluated. The table is one test and not
// many, because its rows share a single parse.
TEST_F(ConfigReader, EveryElementAndAttributeReachesItsOwner)
{
    // Must exist before the parse, which sends the network addresses and the identity file to the
    // monitor, and must live until the table is done, as some rows ask it for "IPADD" or
    // "GUID.DAT".
    storage_test::MonitorSandbox monitor;
    const std::string path = storage_test::SourcePath("fixtures/config_full.xml");
    // The fixture is well formed by an independent parser; its pairs are what the table covers.
    const auto lines = storage_test::RunPython("xml_reference.py", {"pairs", path});
    // A set, because elements such as PORT, FACE and COL may occur several times with the same
    // attributes, and coverage asks only whether a pair occurs at all.
    std::set<std::pair<std::string, std::string>> inFixture;
    for (const auto& line : lines)
    {
        // Each line starts with the element, a tab and the attribute; what follows a second tab is
        // ignored.
        const size_t a = line.find('\t');
        const size_t b = line.find('\t', a + 1);
        // Without a second tab b is npos, the length becomes a huge number and substr takes the
        // rest of the line, so a line of just two fields works as well.
        inFixture.insert({line.substr(0, a), line.substr(a + 1, b - a - 1)});
    }
    // Stops at once if the script yields nothing; otherwise each row of the table would be
    // reported as lacking in the fixture.
    ASSERT_FALSE(inFixture.empty());

    int nState = 0;
    // Fatal, because after a failed parse the rows would compare values the document had not set.
    // The state after it is only an expectation, so a wrong one is reported and the rows still
    // run.
    ASSERT_EQ(ParseConfigText(storage_test::ReadFile(path), &nState), 1);
    EXPECT_EQ(nState, XML_STATE_ROOT_CLOSED);

    // A reference to the live record, not a copy; the rows capture it by reference and read it
    // when they are called.
    const CConfig& rec = g_ConfigFile.m_Config;
    CClock& clock = g_Peripheral.m_Clock;
    // Fetched after the parse, which creates the entry. The check for null has to come before the
    // table, since the STYPE rows use the pointer without testing it again.
    const CStype* pStype = g_Display.m_StypeManager.GetEntry(0);
    ASSERT_NE(pStype, nullptr);
    // Slot 0 of a fixed place in the manager. That the fixture really filled it is shown by the
    // OUT "port" row, which expects a count of 1 along with the port number.
    const CIOPort& out = g_Peripheral.m_IOManager.m_Ports[0];
    // Expected values are in the stored form, not the form written in the file. The polling period
    // of 1200 is 10 times 120, the TCP timeout of 3000 is 30 times 100, gamma 220 is 2.20, and the
    // speed 101 with duplex 20 is the code pair for 100 and FULL. The modem text ends in a
    // carriage return added by the reader. The nine colour attributes of a block share one check
    // of the whole matrix, so a coefficient that lands in the wrong cell fails all nine rows.
    const std::vector<Expectation> table = {
        // Root attributes.
        {"CFG", "type",
         [&]
         {
             return S(rec.m_dwRows) + "x" + S(rec.m_dwCols) + " " + S(rec.m_byColorType) + "/" +
                    S(rec.m_byBitsPerPixel) + " flag " + S(g_Display.m_bProductFlag);
         },
         "48x160 3/4 flag 1"},
        {"CFG", "mod", [&] { return S(rec.m_dwModuleRows) + "x" + S(rec.m_dwModuleCols); }, "8x32"},
        {"CFG", "ds", [&] { return std::string(rec.m_szDisplayName); }, "North & South <Main> \"A\""},
        {"CFG", "datakey", [&] { return S(rec.m_byDataKey); }, "0"},
        {"CFG", "discovery", [] { return S(g_Comm.m_bDiscoveryEnabled); }, "0"},
        {"CFG", "multicast", [] { return S(g_Enet.m_bMulticast); }, "0"},
        {"CFG", "to", [] { return S(g_Peripheral.m_Temperature.GetTemperatureOffset()); }, "-3"},
        {"CFG", "rfr", [] { return S(g_Display.m_byFrameRate); }, "40"},
        {"CFG", "logmax", [] { return S(g_Log.m_dwMaxLogSize); }, "50000"},
        {"CFG", "loglevel", [] { return S(g_Log.m_byLevelMask); }, "254"},
        {"CFG", "mode", [] { return S(CKestApplicationLayer::m_bUseFlashFileSystem); }, "1"},
        {"CFG", "mid",
         []
         {
             // Only the low three bits of the display type are compared; the mask keeps the other
             // bits of that byte out of the result.
             return std::string(g_Display.m_DisplayDriver.m_szLogicName) + " " +
                    S(g_Display.m_DisplayDriver.m_byDisplayType & 7);
         },
         "QF20111.RBF 7"},
        {"CFG", "gamma", [&] { return S(rec.m_wGamma); }, "220"},
        {"CFG", "t_mod", [] { return S(g_Display.m_dwModuleDimming); }, "40"},
        {"CFG", "thermaldimming_mod", [] { return S(g_ThermalDimmingManager.m_bModuleCheck); }, "0"},
        {"CFG", "thermaldimming_mlc", [] { return S(g_ThermalDimmingManager.m_bMlcCheck); }, "0"},
        {"CFG", "thermaldimming_onboard", [] { return S(g_ThermalDimmingManager.m_bOnboardCheck); }, "0"},
        {"CFG", "t_rel", [] { return S(g_ThermalDimmingManager.m_dwReliefFloor); }, "75"},
        {"CFG", "tph", [] { return S(g_ThermalDimmingManager.m_dwStartTemperature); }, "68"},
        {"CFG", "tpl", [] { return S(g_ThermalDimmingManager.m_dwEndTemperature); }, "62"},
        {"CFG", "ldl", [] { return S(g_Peripheral.m_Light.m_byMinBrightness); }, "10"},
        {"CFG", "hdl", [] { return S(g_Peripheral.m_Light.m_byMaxBrightness); }, "90"},
        {"CFG", "autodimstart", [] { return S(g_Peripheral.m_Light.m_wAutoDimStart); }, "700"},
        {"CFG", "autodimstop", [] { return S(g_Peripheral.m_Light.m_wAutoDimStop); }, "12"},
        {"CFG", "bseq", [] { return S(g_Display.m_bBootSequence); }, "0"},
        {"CFG", "pp", [&] { return S(rec.m_wPP); }, "4"},
        {"CFG", "dsn", [&] { return S(rec.m_dwDSN); }, "1001"},
        {"CFG", "csn", [&] { return S(rec.m_dwCSN); }, "1002"},
        {"CFG", "acsn", [&] { return S(rec.m_dwACSN); }, "1003"},
        {"CFG", "acman", [&] { return std::string(rec.m_szACMan); }, "Acme Signs"},
        {"CFG", "sdmode", [] { return S(g_SystemManager.m_dwSyncMode); }, "2"},
        {"CFG", "fc", [] { return S(g_Display.m_bDoubleFace) + " " + S(g_Display.m_byFaceCount); }, "0 3"},
        {"CFG", "mult", [] { return S(g_Comm.m_byKestMultiplier); }, "4"},
        {"CFG", "dlogmax", [] { return S(g_Log.m_DebugLogger.m_dwMaxSize); }, "500000"},
        {"CFG", "dlogserial", [] { return S(g_Log.m_DebugLogger.m_bSerialEcho); }, "1"},
        {"CFG", "dlogip", [] { return S(g_Log.m_DebugLogger.m_bIpEcho); }, "1"},
        {"CFG", "dlog", [] { return S(g_Log.m_DebugLogger.m_bEnabled); }, "1"},
        {"CFG", "pingip", [] { return Bytes(g_Enet.m_abPingIp, 4); }, "10.1.2.3"},
        {"CFG", "pinginterval", [] { return S(g_Enet.m_dwPingInterval); }, "15"},
        {"CFG", "debugnetwork", [] { return S(g_Enet.m_bNetworkDebug); }, "1"},
        // Sign section.
        {"STYPE", "ct", [&] { return S(pStype->m_byColorType) + "/" + S(pStype->m_byBitsPerPixel); }, "3/8"},
        {"STYPE", "w", [&] { return S(pStype->m_nWidth); }, "160"},
        {"STYPE", "h", [&] { return S(pStype->m_nHeight); }, "16"},
        {"STYPE", "x", [&] { return S(pStype->m_nX); }, "0"},
        {"STYPE", "y", [&] { return S(pStype->m_nY); }, "32"},
        {"STYPE", "pp", [&] { return S(pStype->m_nPP); }, "2"},
        // Ports (type:num:baud:protocol); the third leaves baud out and keeps the second's.
        {"PORT", "type", Ports, "3:1:57600:1 1:2:19200:2 2:3001:0:1 4:3702:57600:7"},
        {"PORT", "num", Ports, "3:1:57600:1 1:2:19200:2 2:3001:0:1 4:3702:57600:7"},
        {"PORT", "protocol", Ports, "3:1:57600:1 1:2:19200:2 2:3001:0:1 4:3702:57600:7"},
        {"PORT", "baud", Ports, "3:1:57600:1 1:2:19200:2 2:3001:0:1 4:3702:57600:7"},
        {"PORT", "initstr", [] { return std::string(g_Comm.m_szModemInit); }, "ATZ&F1\r"},
        // Time.
        {"TIME", "dst", [&] { return S(clock.m_bDaylightSavings); }, "0"},
        {"TIME", "zn", [&] { return S(clock.m_nTimeZoneOffset); }, "-300"},
        {"TIME", "std", [&] { return std::string(clock.m_szTimeZone); }, "EST5EDT"},
        {"TIME", "clk", [&] { return S(clock.m_byClockSource); }, "4"},
        {"TIME", "sdt_dst", [] { return S(DST_start_mo) + "/" + S(DST_start_dt) + " " + S(DST_start_hr); },
         "3/8 2"},
        {"TIME", "edt_dst", [] { return S(DST_stop_mo) + "/" + S(DST_stop_dt) + " " + S(DST_stop_hr); },
         "11/1 1"},
        {"TIME", "sday_dst", [] { return S(DST_start_dy); }, "0"},
        {"TIME", "eday_dst", [] { return S(DST_stop_dy); }, "6"},
        {"NTP", "pri", [&] { return std::string(clock.m_szTimeServer1); }, "time1.example.net"},
        {"NTP", "sec", [&] { return std::string(clock.m_szTimeServer2); }, "10.0.0.5"},
        {"NTP", "client", [&] { return S(clock.m_bSNTPEnabled); }, "1"},
        {"NTP", "freq", [&] { return S(clock.m_SNTPClient.m_dwPollPeriod); }, "1200"},
        // Sizes of the ticker and video windows are read and have no effect.
        {"TKR", "x", nullptr, ""},
        {"TKR", "y", nullptr, ""},
        {"TKR", "w", nullptr, ""},
        {"TKR", "h", nullptr, ""},
        {"DVW", "x", nullptr, ""},
        {"DVW", "y", nullptr, ""},
        {"DVW", "w", nullptr, ""},
        {"DVW", "h", nullptr, ""},
        // Addresses.
        {"ADDR", "sw", [] { return S(g_Peripheral.m_Address.m_byConfiguredAddress); }, "12"},
        {"ADDR", "ip", [&] { return monitor.Env("IPADD"); }, "192.168.1.50"},
        {"ADDR", "msk", [&] { return monitor.Env("NETMASK"); }, "255.255.255.0"},
        {"ADDR", "gtw", [&] { return monitor.Env("GIPADD"); }, "192.168.1.1"},
        {"ADDR", "ping", [] { return S(g_Enet.m_bIcmp); }, "0"},
        {"ADDR", "http", [] { return S(g_Enet.m_bHttp); }, "0"},
        {"ADDR", "ertd", [] { return S(g_Peripheral.m_byErtdAddress); }, "7"},
        {"ADDR", "dhcp", [] { return std::string(g_Enet.m_szHostName); }, "sign-north"},
        {"ADDR", "dsw", [] { return S(g_Peripheral.m_bDsw); }, "0"},
        {"ENET", "spd", [] { return S(g_Enet.m_dwSpeed); }, "101"},
        {"ENET", "dplx", [] { return S(g_Enet.m_dwDuplex); }, "20"},
        {"ENET", "tcp_timeout", [] { return S(g_Enet.m_dwTcpTimeout); }, "3000"},
        {"DVI", "x", [] { return S(g_Display.m_dwDriverConfigA); }, "5"},
        {"DVI", "y", [] { return S(g_Display.m_dwDriverConfigB); }, "6"},
        {"SCRTY", "user", [] { return std::string(g_Enet.m_szUser); }, "operator"},
        {"SCRTY", "pswrd", [] { return std::string(g_Enet.m_szPassword); }, "s3cret"},
        {"SCRTY", "auth", [] { return S(g_Enet.m_bAuthentication); }, "1"},
        {"DYNDNS", "host", [] { return std::string(g_Enet.m_szDynDnsHost); }, "sign.example.org"},
        {"DYNDNS", "user", [] { return std::string(g_Enet.m_szDynDnsUser); }, "dynuser"},
        {"DYNDNS", "pswrd", [] { return std::string(g_Enet.m_szDynDnsPassword); }, "dynpass"},
        {"DYNDNS", "router", [] { return S(g_Enet.m_bUseRouter); }, "0"},
        {"DNS", "pri", [] { return Bytes(g_Enet.m_abPrimaryDns, 4); }, "10.0.0.53"},
        {"DNS", "sec", [] { return Bytes(g_Enet.m_abSecondaryDns, 4); }, "10.0.1.53"},
        {"OUT", "port", [&] { return S(g_Peripheral.m_IOManager.m_nPortCount) + " " + S(out.m_byPort); },
         "1 3"},
        {"OUT", "mask", [&] { return Bytes(out.m_byMask, 5); }, "1.2.3.4.5"},
        {"OUT", "id", [&] { return S(out.m_dwNodeId); }, "42"},
        // The sign layout: an attribute on "Turvo" opens it.
        {"Turvo", "ver", nullptr, ""},
        {"SIGN", "sdimode", nullptr, ""},
        {"SIGN", "ccrr", TurvoMatrix, "30000 100 -200 300 31000 400 500 600 32000"},
        {"SIGN", "ccrg", TurvoMatrix, "30000 100 -200 300 31000 400 500 600 32000"},
        {"SIGN", "ccrb", TurvoMatrix, "30000 100 -200 300 31000 400 500 600 32000"},
        {"SIGN", "ccgr", TurvoMatrix, "30000 100 -200 300 31000 400 500 600 32000"},
        {"SIGN", "ccgg", TurvoMatrix, "30000 100 -200 300 31000 400 500 600 32000"},
        {"SIGN", "ccgb", TurvoMatrix, "30000 100 -200 300 31000 400 500 600 32000"},
        {"SIGN", "ccbr", TurvoMatrix, "30000 100 -200 300 31000 400 500 600 32000"},
        {"SIGN", "ccbg", TurvoMatrix, "30000 100 -200 300 31000 400 500 600 32000"},
        {"SIGN", "ccbb", TurvoMatrix, "30000 100 -200 300 31000 400 500 600 32000"},
        {"SIGN", "pktsize", [] { return S(Turvo().Get16(_Turvo4_SIGN_CONFIG::kPktSize)); }, "511"},
        {"SIGN", "ctech", [] { return S(Turvo().Get8(_Turvo4_SIGN_CONFIG::kCTech)); }, "12"},
        {"SIGN", "xstart", [] { return S(Turvo().Get16(_Turvo4_SIGN_CONFIG::kXStart)); }, "2"},
        {"SIGN", "ystart", [] { return S(Turvo().Get16(_Turvo4_SIGN_CONFIG::kYStart)); }, "30"},
        {"SIGN", "xrows", [] { return S(Turvo().Get16(_Turvo4_SIGN_CONFIG::kXRows)); }, "240"},
        {"SIGN", "ycols", [] { return S(Turvo().Get16(_Turvo4_SIGN_CONFIG::kYCols)); }, "320"},
        {"SIGN", "lmult", [] { return S(Turvo().Get16(_Turvo4_SIGN_CONFIG::kLMult)); }, "2"},
        {"LREG", "pktsize", [] { return S(Lreg().Get16(LOGIC_REGISTER_BLOCK::kPktSize)); }, "14"},
        {"LREG", "turvoid", [] { return S(Lreg().Get32(LOGIC_REGISTER_BLOCK::kTurvoId)); }, S(0x41424344)},
        {"LREG", "signmask", [] { return S(Lreg().Get16(LOGIC_REGISTER_BLOCK::kSignMask)); }, "3"},
        {"LREG", "wperline", [] { return S(Lreg().Get16(LOGIC_REGISTER_BLOCK::kWPerLine)); }, "1600"},
        {"LREG", "lperframe", [] { return S(Lreg().Get16(LOGIC_REGISTER_BLOCK::kLPerFrame)); }, "700"},
        {"LREG", "wfreq", [] { return S(Lreg().Get32(LOGIC_REGISTER_BLOCK::kWFreq)); }, "3000000000"},
        {"LREG", "ah", [] { return S(Lreg().Get16(LOGIC_REGISTER_BLOCK::kAh)); }, "600"},
        {"LREG", "aw", [] { return S(Lreg().Get16(LOGIC_REGISTER_BLOCK::kAw)); }, "1000"},
        {"LREG", "prev",
         []
         {
             // The attribute fills two neighbouring bytes, printed in the order in which they lie
             // in the block, so swapped halves would read "1.3".
             return S(Lreg().Get8(LOGIC_REGISTER_BLOCK::kPrev)) + "." +
                    S(Lreg().Get8(LOGIC_REGISTER_BLOCK::kPrev + 1));
         },
         "3.1"},
        {"LREG", "fal", [] { return S(Lreg().Get16(LOGIC_REGISTER_BLOCK::kFal)); }, "28"},
        {"FACE", "gamma",
         []
         {
             // The id selects the slot and the value is stored in tenths: 26 in slot 3 is 2.6 and
             // 22 in slot 7 is 2.2.
             return S(Turvo().Get8(_Turvo4_SIGN_CONFIG::kModuleGamma + 3)) + " " +
                    S(Turvo().Get8(_Turvo4_SIGN_CONFIG::kModuleGamma + 7));
         },
         "26 22"},
        {"FACE", "id",
         []
         {
             // The enable bits follow the order of the faces and not their ids: two faces set bits
             // 0 and 1, which is 3, although their ids are 3 and 7. The second byte stays 0 until
             // there are more than eight faces.
             return S(Turvo().Get8(_Turvo4_SIGN_CONFIG::kModuleEnableA)) + " " +
                    S(Turvo().Get8(_Turvo4_SIGN_CONFIG::kModuleEnableB)) + " count " +
                    S(Turvo().Get16(_Turvo4_SIGN_CONFIG::kModuleCount));
         },
         "3 0 count 2"},
        {"DD", "id", [] { return S(Turvo().Get16(_Turvo4_SIGN_CONFIG::kDdCount)); }, "1"},
        {"DD", "x", [] { return S(Turvo().Get16(Dd(2) + _Turvo4_SIGN_CONFIG::kDdX)); }, "10"},
        {"DD", "y", [] { return S(Turvo().Get16(Dd(2) + _Turvo4_SIGN_CONFIG::kDdY)); }, "20"},
        {"DD", "w", [] { return S(Turvo().Get16(Dd(2) + _Turvo4_SIGN_CONFIG::kDdW)); }, "300"},
        {"DD", "h", [] { return S(Turvo().Get16(Dd(2) + _Turvo4_SIGN_CONFIG::kDdH)); }, "40"},
        {"ROW", "id", [] { return Bytes(Turvo().m_byData + Dd(2) + _Turvo4_SIGN_CONFIG::kDdRowHeights, 3); },
         "24.16.0"},
        {"ROW", "h", [] { return Bytes(Turvo().m_byData + Dd(2) + _Turvo4_SIGN_CONFIG::kDdRowHeights, 3); },
         "24.16.0"},
        {"COL", "id",
         []
         {
             // Widths take two bytes each, so offset 62 is column 31, the highest index. Checking
             // the first and the last column shows that the id is scaled by the element size.
             return S(Turvo().Get16(Dd(2) + _Turvo4_SIGN_CONFIG::kDdColWidths)) + " " +
                    S(Turvo().Get16(Dd(2) + _Turvo4_SIGN_CONFIG::kDdColWidths + 62));
         },
         "200 100"},
        {"COL", "w",
         []
         {
             // The same check as for "id": the id picks the column and "w" fills it, so an error
             // in either one shows up here.
             return S(Turvo().Get16(Dd(2) + _Turvo4_SIGN_CONFIG::kDdColWidths)) + " " +
                    S(Turvo().Get16(Dd(2) + _Turvo4_SIGN_CONFIG::kDdColWidths + 62));
         },
         "200 100"},
        // Remote services: the identity of the later element is the one kept.
        {"DSC", "id", [] { return S(g_SystemManager.m_bRewriteConfig); }, "1"},
        {"DSC", "url", [] { return std::string(g_WebClientManager.m_HttpDiagAppLayer.m_szServerURL); },
         "http://diag.example.com/svc"},
        {"DSC", "client", [] { return S(g_WebClientManager.m_bUlvoEnabled); }, "1"},
        {"DSC", "cmp", [] { return S(g_WebClientManager.m_HttpDiagAppLayer.m_nCompressLevel); }, "5"},
        {"AUC", "id",
         [&] { return std::string(g_WebClientManager.m_szGuid) + " " + monitor.FlashFile("GUID.DAT"); },
         "FEDCBA98-7654-3210-FEDC-BA9876543210 FEDCBA98-7654-3210-FEDC-BA9876543210"},
        {"AUC", "url", [] { return std::string(g_WebClientManager.m_AutoUpdateHttpContext.GetServerURL()); },
         "http://update.example.com/svc"},
        {"AUC", "port", [] { return S(g_WebClientManager.m_AutoUpdateHttpContext.m_dwServerPort); }, "8080"},
        {"AUC", "client", [] { return S(g_WebClientManager.m_bUpdateClientEnabled); }, "1"},
        // The module link's colour block.
        {"GPRO", "ccrr", [] { return Matrix(Srnk4().m_wColorMatrix); }, "20000 1 2 3 21000 4 5 -6 22000"},
        {"GPRO", "ccrg", [] { return Matrix(Srnk4().m_wColorMatrix); }, "20000 1 2 3 21000 4 5 -6 22000"},
        {"GPRO", "ccrb", [] { return Matrix(Srnk4().m_wColorMatrix); }, "20000 1 2 3 21000 4 5 -6 22000"},
        {"GPRO", "ccgr", [] { return Matrix(Srnk4().m_wColorMatrix); }, "20000 1 2 3 21000 4 5 -6 22000"},
        {"GPRO", "ccgg", [] { return Matrix(Srnk4().m_wColorMatrix); }, "20000 1 2 3 21000 4 5 -6 22000"},
        {"GPRO", "ccgb", [] { return Matrix(Srnk4().m_wColorMatrix); }, "20000 1 2 3 21000 4 5 -6 22000"},
        {"GPRO", "ccbr", [] { return Matrix(Srnk4().m_wColorMatrix); }, "20000 1 2 3 21000 4 5 -6 22000"},
        {"GPRO", "ccbg", [] { return Matrix(Srnk4().m_wColorMatrix); }, "20000 1 2 3 21000 4 5 -6 22000"},
        {"GPRO", "ccbb", [] { return Matrix(Srnk4().m_wColorMatrix); }, "20000 1 2 3 21000 4 5 -6 22000"},
        {"GPRO", "gtable", [] { return std::string(Srnk4().m_szGammaTable); }, "GAMMA22.HEX"},
        {"GPRO", "ilctrl", [] { return S(Srnk4().m_byInterleaveControl); }, "90"},
        {"GPRO", "ilmsk",
         [] { return S(Srnk4().m_dwInterleaveMaskHigh) + " " + S(Srnk4().m_dwInterleaveMaskLow); },
         S(0x01234567) + " " + S(0x89ABCDEF)},
        {"SK4", "ttable", [] { return std::string(Srnk4().m_szTranslationTable); }, "TRANS.HEX"},
        {"SK4", "spd", [] { return S(g_Display.m_DisplayDriver.m_byLinkFrameRate); }, "60"},
        // Automatic reboot.
        {"AUTORESET", "startdate",
         []
         {
             // Fields of struct tm, with months from 0 and years from 1900: 5/15/124 is 15 June
             // 2024.
             return S(g_SystemManager.m_tmAutoReset.tm_mon) + "/" + S(g_SystemManager.m_tmAutoReset.tm_mday) +
                    "/" + S(g_SystemManager.m_tmAutoReset.tm_year);
         },
         "5/15/124"},
        {"AUTORESET", "resettime",
         []
         { return S(g_SystemManager.m_tmAutoReset.tm_hour) + ":" + S(g_SystemManager.m_tmAutoReset.tm_min); },
         "3:30"},
        {"AUTORESET", "frequencydays", [] { return S(g_SystemManager.m_nFrequencyDays); }, "7"},
    };

    std::set<std::pair<std::string, std::string>> inTable;
    for (const Expectation& e : table)
    {
        // Entered before the test for a function, so that rows without one still count as covered.
        inTable.insert({e.element, e.attribute});
        // Calling an empty std::function throws, so rows for attributes without an effect must be
        // skipped here.
        if (e.actual)
        {
            // Not fatal, so one run lists all the wrong rows; the element and attribute in the
            // message tell them apart, since many share an expected text.
            EXPECT_EQ(e.actual(), e.expected) << e.element << " " << e.attribute;
        }
    }
    // The table and the fixture cover the same attributes.
    for (const auto& pair : inFixture)
        EXPECT_TRUE(inTable.count(pair)) << "no expectation for " << pair.first << " " << pair.second;
    // The other direction catches a row whose attribute has been dropped from the fixture or is
    // misspelt here. Without it such a row could go on passing on a value the document never set.
    for (const auto& pair : inTable)
        EXPECT_TRUE(inFixture.count(pair)) << "fixture lacks " << pair.first << " " << pair.second;
}
