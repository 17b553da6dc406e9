// The CONFIG.XML reader's rules one by one: the "type" text, numbers and their ranges, texts
// and their bounds, the sign layout's indexes, records kept between elements and reads, and
// the identity.
#include "Managers.h"
#include "KestApplicationLayer.h"
#include "storage_test_support.h"

#include "board.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using storage_test::ParseConfigText;

namespace
{

// Feeds small CONFIG.XML documents through the reader and compares the globals they reach with
// expected text, one group of rules per test. Many tests are tables of steps: RunSteps parses a
// document through Read, then calls a function that renders the affected fields as a string.
// Nothing is reset between the steps of one test, so row order matters: a refused value shows as
// the earlier row's result still standing, and moving or removing a row can change what later rows
// expect. Numbers are widened to long long before printing, so byte-wide fields appear as digits
// and not as characters.
std::string S(long long v)
{
    return std::to_string(v);
}

// Returns void because the ASSERT macros leave the function with a plain return. A failure here
// therefore ends only Read; the caller goes on and still compares its fields. The parser state is
// checked besides the result, so a document must be accepted and also end with its root closed.
void Read(const std::string& text)
{
    int nState = 0;
    ASSERT_EQ(ParseConfigText(text, &nState), 1) << text;
    ASSERT_EQ(nState, XML_STATE_ROOT_CLOSED) << text;
}

// Refers to the live layout inside the global record, so a value must be fetched after the Read
// whose effect it is meant to show.
const _Turvo4_SIGN_CONFIG& Turvo()
{
    return g_ConfigFile.m_Config.m_TurvoConfig;
}

// One row of a table test. The std::function lets a plain function such as Geometry, a lambda
// without captures and a lambda that calls other lambdas by reference share one type.
struct Step
{
    std::string document;
    // Called after the document is read, so it must fetch the globals itself; a value captured
    // while the table is being built would be the one from before the first step.
    std::function<std::string()> actual;
    std::string expected;
};

// Reads each document in turn (state carries from one to the next) and checks its result.
void RunSteps(const std::vector<Step>& steps)
{
    for (const Step& s : steps)
    {
        Read(s.document);
        // The document is added to the message because rows have no name of their own, and several
        // of them expect the same text.
        EXPECT_EQ(s.actual(), s.expected) << s.document;
    }
}

// A board device that answers every read with one settable byte, whatever the offset or width, and
// drops writes. The byte is widened to 32 bits, so the upper bits read as zero.
class BoardIdentity : public board::Device
{
  public:
    uint32_t read(uint32_t, int) override { return value; }
    void write(uint32_t, uint32_t, int) override {}
    uint8_t value = 0;
};

// Renders "rows x columns colour/bits flag n", for example "64x256 7/24 flag 0". The flag comes
// from g_Display while the rest comes from the configuration record, so one string covers both
// places that "type" reaches.
std::string Geometry()
{
    const CConfig& c = g_ConfigFile.m_Config;
    return S(c.m_dwRows) + "x" + S(c.m_dwCols) + " " + S(c.m_byColorType) + "/" + S(c.m_byBitsPerPixel) +
           " flag " + S(g_Display.m_bProductFlag);
}

// Wraps the attributes in a self-closing root. The text goes in as it stands, so the caller
// supplies the quotes and writes special characters as references, such as &#10; for a line feed.
std::string Root(const std::string& attributes)
{
    return "<CFG " + attributes + "/>";
}

class ConfigReaderRules : public storage_test::ConfigReaderTest
{
};

} // namespace

// Rows that name neither ".GP" nor ".PLARN" show the flag of the row before, so "48x160ABCD"
// expects 1 after a ".GP" row. The size limit is exact: 300 x 300 is 90,000 pixels and gives 200 x
// 400, which is 80,000 itself. With the overlong column count the colour is 7/15, the same as for
// the unknown keyword "ABCD", although RGB16M follows. The 40x50 row sets a known geometry for the
// rows without pixels to keep; 0 x 10 counts as none, yet its MONO1 still gives 1/1.
TEST_F(ConfigReaderRules, TypeGivesGeometryColourAndFamily)
{
    RunSteps({
        {Root("type=\"64x256RGB16M.PLARN.Xum\""), Geometry, "64x256 7/24 flag 0"},
        {Root("type=\"16X1024TRI3.GP\""), Geometry, "16x1024 3/2 flag 1"},
        {Root("type=\"48x160ABCD\""), Geometry, "48x160 7/15 flag 1"},
        {Root("type=\"8x80MONO1.PLARN\""), Geometry, "8x80 1/1 flag 0"},
        {Root("type=\"32x96RGB64K\""), Geometry, "32x96 7/16 flag 0"},
        {Root("type=\"7x90MONO16.GP\""), Geometry, "7x90 1/4 flag 1"},
        {Root("type=\"16x20TRI256.PLARN\""), Geometry, "16x20 3/8 flag 0"},
        // Without an "x" in the first five characters the columns are read from the sixth on.
        {Root("type=\"16   112RGB8\""), Geometry, "16x112 7/3 flag 0"},
        // Larger than 80,000 pixels: 200 x 400, also where the product would overflow.
        {Root("type=\"300x300RGB8\""), Geometry, "200x400 7/3 flag 0"},
        {Root("type=\"9999x99999999999RGB16M\""), Geometry, "200x400 7/15 flag 0"},
        {Root("type=\"40x50RGB16M\""), Geometry, "40x50 7/24 flag 0"},
        // No pixels: the geometry stays, the colour does not.
        {Root("type=\"abc\""), Geometry, "40x50 7/15 flag 0"},
        {Root("type=\"0x10MONO1\""), Geometry, "40x50 1/1 flag 0"},
        {Root("type=\"\""), Geometry, "40x50 7/15 flag 0"},
    });
}

TEST_F(ConfigReaderRules, TypeAutoTakesTheModelFromTheBoardIdentity)
{
    BoardIdentity identity;
    // Mapped once for the whole loop. The test relies on reads going through to this object, so
    // that a changed identity.value is seen by the next parse.
    board::map_window(0xF0000000u, 1, &identity);
    struct Case
    {
        uint8_t id;
        const char* type;
        const char* colour;
        const char* logic;
    };
    // The logic file alone does not tell the models apart: 0x03 and 0x08 share one but differ in
    // colour, 1/6 against 3/8. The last row depends on the one before it: its type names no logic,
    // so the expected file is what identity 0x00 left behind.
    const Case cases[] = {
        {0x35, "64x256AUTO", "3/8", "QF20111.RBF"},
        {0x03, "64x256AUTO", "1/6", "QF20106.RBF"},
        {0x08, "64x256AUTO", "3/8", "QF20106.RBF"},
        {0x00, "64x256AUTO", "7/15", "QF20112.RBF"},
        // "AUTO" must end the value; otherwise it is an unknown keyword and names no logic.
        {0x05, "64x256AUTO.GP", "7/15", "QF20112.RBF"},
    };
    for (const Case& c : cases)
    {
        // Set before the read, because "AUTO" is resolved against the board while the document is
        // parsed.
        identity.value = c.id;
        Read(Root(std::string("type=\"") + c.type + "\""));
        const CConfig& cfg = g_ConfigFile.m_Config;
        EXPECT_EQ(S(cfg.m_byColorType) + "/" + S(cfg.m_byBitsPerPixel), c.colour) << c.type << " " << S(c.id);
        EXPECT_STREQ(g_Display.m_DisplayDriver.m_szLogicName, c.logic) << c.type << " " << S(c.id);
    }
}

// Rows for one field stand together, so that a refused value can be told from a clamped one: zone
// 1500 leaves the earlier -1440 in place, while compression level 12 becomes 9.
TEST_F(ConfigReaderRules, NumbersFollowTheirRulesAndStayInTheirFields)
{
    // For 100 the candidates are 120 and 60, so 60 is taken; 25 gives 24, which is 120 / 5. The
    // division is an integer one, which is why 7 stays 7: 120 / 17 is 7. Empty, zero, negative and
    // too large values all end at 120.
    auto frame = [] { return S(g_Display.m_byFrameRate); };
    // The digits after the point are weighed by their count: "2.5" is 250 but "2.05" is 205.
    // "999.99" would be 99999 and is held at 65535.
    auto gamma = [] { return S(g_ConfigFile.m_Config.m_wGamma); };
    // The codes do not follow the speeds: 10 gives 102, 100 gives 101 and AUTO gives 100. For
    // duplex, HALF is 10, FULL is 20 and AUTO is 100.
    auto speed = [] { return S(g_Enet.m_dwSpeed) + " " + S(g_Enet.m_dwDuplex); };
    // The stored value is 120 times the attribute, two polls a second for sixty seconds, so 10
    // becomes 1200. Zero and negative input count as 1, and 50000 gives the same 5280000 as 44000.
    auto ntp = [] { return S(g_Peripheral.m_Clock.m_SNTPClient.m_dwPollPeriod); };
    auto tph = [] { return S(g_ThermalDimmingManager.m_dwStartTemperature); };
    auto light = []
    { return S(g_Peripheral.m_Light.m_byMinBrightness) + " " + S(g_Peripheral.m_Light.m_byMaxBrightness); };
    auto mult = [] { return S(g_Comm.m_byKestMultiplier); };
    auto faces = [] { return S(g_Display.m_bDoubleFace) + " " + S(g_Display.m_byFaceCount); };
    // Stored as 100 times the attribute, so 45 becomes 4500. Times 100, 50000000 would be
    // 5,000,000,000, more than 32 bits hold, and the earlier 4500 stays. Zero is a valid value
    // here, unlike for the frame rate.
    auto timeout = [] { return S(g_Enet.m_dwTcpTimeout); };
    auto zone = [] { return S(g_Peripheral.m_Clock.m_nTimeZoneOffset); };
    auto sync = [] { return S(g_SystemManager.m_dwSyncMode); };
    auto flash = [] { return S(CKestApplicationLayer::m_bUseFlashFileSystem); };
    auto dim = [] { return S(g_Peripheral.m_Light.m_wAutoDimStart); };
    auto port = [] { return S(g_WebClientManager.m_AutoUpdateHttpContext.m_dwServerPort); };
    auto cmp = [] { return S(g_WebClientManager.m_HttpDiagAppLayer.m_nCompressLevel); };
    auto link = [] { return S(g_Display.m_DisplayDriver.m_byLinkFrameRate); };
    RunSteps({
        // Frame rate: the largest 120 / k not above the value.
        {Root("rfr=\"100\""), frame, "60"},
        {Root("rfr=\"24\""), frame, "24"},
        {Root("rfr=\"25\""), frame, "24"},
        {Root("rfr=\"200\""), frame, "120"},
        {Root("rfr=\"7\""), frame, "7"},
        {Root("rfr=\"1\""), frame, "1"},
        {Root("rfr=\"\""), frame, "120"},
        {Root("rfr=\"0\""), frame, "120"},
        {Root("rfr=\"-9\""), frame, "120"},
        {Root("rfr=\"99999999999999\""), frame, "120"},
        // Gamma in hundredths; one decimal is tenths.
        {Root("gamma=\"2.50\""), gamma, "250"},
        {Root("gamma=\"2.5\""), gamma, "250"},
        {Root("gamma=\"2.05\""), gamma, "205"},
        {Root("gamma=\"2\""), gamma, "200"},
        {Root("gamma=\"10.5\""), gamma, "1050"},
        {Root("gamma=\"999.99\""), gamma, "65535"},
        // Ethernet speed and duplex codes; other values leave them.
        {"<CFG><ENET spd=\"10\" dplx=\"HALF\"/></CFG>", speed, "102 10"},
        {"<CFG><ENET spd=\"100\" dplx=\"FULL\"/></CFG>", speed, "101 20"},
        {"<CFG><ENET spd=\"1000\" dplx=\"x\"/></CFG>", speed, "101 20"},
        {"<CFG><ENET spd=\"AUTO\" dplx=\"AUTO\"/></CFG>", speed, "100 100"},
        {"<CFG><ENET tcp_timeout=\"0\"/></CFG>", timeout, "0"},
        {"<CFG><ENET tcp_timeout=\"45\"/></CFG>", timeout, "4500"},
        {"<CFG><ENET tcp_timeout=\"50000000\"/></CFG>", timeout, "4500"},
        {"<CFG><ENET tcp_timeout=\"-1\"/></CFG>", timeout, "4500"},
        // SNTP interval in half-second polls.
        {"<CFG><NTP freq=\"0\"/></CFG>", ntp, "120"},
        {"<CFG><NTP freq=\"10\"/></CFG>", ntp, "1200"},
        {"<CFG><NTP freq=\"44000\"/></CFG>", ntp, "5280000"},
        {"<CFG><NTP freq=\"50000\"/></CFG>", ntp, "5280000"},
        {"<CFG><NTP freq=\"-3\"/></CFG>", ntp, "120"},
        // Out of their field's range: held at its end, never wrapped.
        {Root("tph=\"99999999999\""), tph, "2147483647"},
        {Root("tph=\"-5\""), tph, "0"},
        {Root("ldl=\"-1\" hdl=\"300\""), light, "0 255"},
        {Root("autodimstart=\"70000\""), dim, "65535"},
        {Root("mult=\"0\""), mult, "1"},
        {Root("mult=\"\""), mult, "1"},
        {Root("mult=\"300\""), mult, "255"},
        {Root("fc=\"DF\""), faces, "1 2"},
        {Root("fc=\"\""), faces, "1 2"},
        {Root("fc=\"1\""), faces, "0 1"},
        {"<CFG><TIME zn=\"-1440\"/></CFG>", zone, "-1440"},
        {"<CFG><TIME zn=\"1500\"/></CFG>", zone, "-1440"},
        {Root("sdmode=\"10\""), sync, "10"},
        {Root("sdmode=\"\""), sync, "10"},
        {Root("mode=\"1\""), flash, "1"},
        {Root("mode=\"2\""), flash, "1"},
        {Root("mode=\"\""), flash, "0"},
        {"<CFG><AUC port=\"70000\"/></CFG>", port, "80"},
        {"<CFG><AUC port=\"443\"/></CFG>", port, "443"},
        {"<CFG><DSC cmp=\"12\"/></CFG>", cmp, "9"},
        {"<CFG><DSC cmp=\"0\"/></CFG>", cmp, "0"},
        // The module-link frame rate is taken only in 21..255.
        {"<CFG><GPRO><SK4 spd=\"20\"/></GPRO></CFG>", link, "240"},
        {"<CFG><GPRO><SK4 spd=\"21\"/></GPRO></CFG>", link, "21"},
        {"<CFG><GPRO><SK4 spd=\"256\"/></GPRO></CFG>", link, "21"},
    });
}

// The boundary is tested from both sides: the longest text that fits is stored, then one character
// more is refused and the stored text stays. References such as &#10; count as the control
// characters they stand for. An empty display name is accepted and clears the field, while an
// empty "initstr" leaves the modem text alone. "mid" differs from the others: 300 characters are
// cut to the first 110.
TEST_F(ConfigReaderRules, TextsLongerThanTheirFieldOrWithControlCharactersAreRefused)
{
    const std::string n110(110, 'n');
    const std::string n49(49, 'h');
    auto ds = [] { return std::string(g_ConfigFile.m_Config.m_szDisplayName); };
    auto dhcp = [] { return std::string(g_Enet.m_szHostName); };
    auto user = [] { return std::string(g_Enet.m_szUser); };
    auto url = [] { return std::string(g_WebClientManager.m_HttpDiagAppLayer.m_szServerURL); };
    // A carriage return is appended to the stored text, so 48 characters of input become 49 in the
    // field.
    auto modem = [] { return std::string(g_Comm.m_szModemInit); };
    auto logic = [] { return std::string(g_Display.m_DisplayDriver.m_szLogicName); };
    RunSteps({
        {Root("ds=\"" + n110 + "\""), ds, n110},
        {Root("ds=\"" + n110 + "x\""), ds, n110},
        {Root("ds=\"two&#10;lines\""), ds, n110},
        {Root("ds=\"\""), ds, ""},
        {"<CFG><ADDR dhcp=\"" + n49 + "\"/></CFG>", dhcp, n49},
        {"<CFG><ADDR dhcp=\"" + n49 + "h\"/></CFG>", dhcp, n49},
        {"<CFG><SCRTY user=\"" + std::string(40, 'u') + "\"/></CFG>", user, "Admin"},
        {"<CFG><SCRTY user=\"a&#13;b\"/></CFG>", user, "Admin"},
        {"<CFG><DSC url=\"http://" + std::string(92, 'a') + "\"/></CFG>", url,
         "http://" + std::string(92, 'a')},
        {"<CFG><DSC url=\"http://" + std::string(93, 'a') + "\"/></CFG>", url,
         "http://" + std::string(92, 'a')},
        {"<CFG><DSC url=\"http://x/&#13;&#10;Host: y\"/></CFG>", url, "http://" + std::string(92, 'a')},
        {"<CFG><PORT initstr=\"" + std::string(48, 'A') + "\"/></CFG>", modem, std::string(48, 'A') + "\r"},
        {"<CFG><PORT initstr=\"" + std::string(49, 'B') + "\"/></CFG>", modem, std::string(48, 'A') + "\r"},
        {"<CFG><PORT initstr=\"\"/></CFG>", modem, std::string(48, 'A') + "\r"},
        {Root("mid=\"" + std::string(300, 'M') + "\""), logic, std::string(110, 'M')},
    });
}

// Each address is judged by itself. The second document has a line feed in "ip", three groups in
// "msk" and 256 as the last group of "gtw", and all three variables keep their earlier values.
TEST_F(ConfigReaderRules, AddressesReachTheMonitorOnlyAsAddresses)
{
    storage_test::MonitorSandbox monitor;
    Read("<CFG><ADDR ip=\"10.1.1.9\" msk=\"255.0.0.0\" gtw=\"10.0.0.1\"/></CFG>");
    EXPECT_EQ(monitor.Env("IPADD"), "10.1.1.9");
    // Text that is no address (here one that would add a line to the start-up script) is refused.
    Read("<CFG><ADDR ip=\"10.1.1.10&#10;flash erase\" msk=\"255.0.0\" gtw=\"1.2.3.256\"/></CFG>");
    EXPECT_EQ(monitor.Env("IPADD"), "10.1.1.9");
    EXPECT_EQ(monitor.Env("NETMASK"), "255.0.0.0");
    EXPECT_EQ(monitor.Env("GIPADD"), "10.0.0.1");
    // An empty gateway is not a refused one: it removes the variable.
    Read("<CFG><ADDR gtw=\"\"/></CFG>");
    EXPECT_EQ(monitor.Env("GIPADD"), "<unset>");
    // The router-ping address takes only a whole address too.
    Read(Root("pingip=\"10.9.8.7\""));
    Read(Root("pingip=\"10.9.8\""));
    // The first and last groups are enough: the 7 can only come from the whole address, since
    // "10.9.8" has no fourth group.
    EXPECT_EQ(S(g_Enet.m_abPingIp[0]) + "." + S(g_Enet.m_abPingIp[3]), "10.7");
}

// A face has two positions: its order in the document sets the enable bit, its id selects the
// gamma slot. Ids 3 and 7 therefore give enable byte 3, bits 0 and 1, and change slots 3 and 7.
TEST_F(ConfigReaderRules, SignLayoutEnablesModulesByPositionAndChecksEveryIndex)
{
    auto enable = []
    {
        return S(Turvo().Get8(_Turvo4_SIGN_CONFIG::kModuleEnableA)) + " " +
               S(Turvo().Get8(_Turvo4_SIGN_CONFIG::kModuleEnableB)) + " count " +
               S(Turvo().Get16(_Turvo4_SIGN_CONFIG::kModuleCount));
    };
    // Gammas are bytes in tenths, so "2.6" is 26 and the 25.0 of a face without gamma is 250.
    auto gammas = []
    {
        std::string s;
        for (uint32_t i = 0; i < 16; i++)
            s += (i ? "," : "") + S(Turvo().Get8(_Turvo4_SIGN_CONFIG::kModuleGamma + i));
        return s;
    };
    const std::string factoryGammas = "28,28,28,28,10,10,10,10,10,10,10,10,10,10,10,10";
    std::string seventeen;
    // The ids run from 0 to 15 and then start again at 0, so each of the seventeen is valid and it
    // is the count that stops the last one, not the id check.
    for (int i = 0; i < 17; i++)
        seventeen += "<FACE gamma=\"1.5\" id=\"" + S(i % 16) + "\"/>";
    RunSteps({
        {"<CFG><Turvo v=\"1\"><SIGN pktsize=\"1\"/><FACE gamma=\"2.6\" id=\"3\"/><FACE gamma=\"2.2\" "
         "id=\"7\"/>"
         "</Turvo></CFG>",
         [&] { return enable() + " " + gammas(); },
         "3 0 count 2 28,28,28,26,10,10,10,22,10,10,10,10,10,10,10,10"},
        // A face without gamma gets 25.0; ids outside 0..15 are ignored.
        {"<CFG><Turvo v=\"1\"><SIGN pktsize=\"1\"/><FACE id=\"1\"/><FACE id=\"16\"/><FACE "
         "id=\"-1\"/></Turvo></CFG>",
         [&] { return enable() + " " + gammas(); },
         "1 0 count 1 28,250,28,28,10,10,10,10,10,10,10,10,10,10,10,10"},
        // At most sixteen faces after one "SIGN": the second enable byte holds modules 8 to 15.
        {"<CFG><Turvo v=\"1\"><SIGN pktsize=\"1\"/>" + seventeen + "</Turvo></CFG>", enable,
         "255 255 count 16"},
        // Data distributors: ids 0..15, rows 0..15, columns 0..31, none without an id.
        {"<CFG><Turvo v=\"1\"><SIGN pktsize=\"1\"/><DD id=\"16\" w=\"5\"/><DD w=\"5\"/><DD id=\"15\" "
         "w=\"9\"/>"
         "<ROW id=\"16\" h=\"1\"/><ROW id=\"15\" h=\"7\"/><COL id=\"32\" w=\"1\"/><COL id=\"31\" w=\"8\"/>"
         "<COL id=\"30\"/></Turvo></CFG>",
         []
         {
             // Distributor 15 is the last one. Row heights take one byte each and column widths
             // two, so column 31 lies at offset 62. The byte printed as "next" lies right behind
             // this distributor and must stay 0.
             const uint32_t dd = _Turvo4_SIGN_CONFIG::DdOffset(15);
             return S(Turvo().Get16(_Turvo4_SIGN_CONFIG::kDdCount)) + " w " +
                    S(Turvo().Get16(dd + _Turvo4_SIGN_CONFIG::kDdW)) + " row " +
                    S(Turvo().Get8(dd + _Turvo4_SIGN_CONFIG::kDdRowHeights + 15)) + " col " +
                    S(Turvo().Get16(dd + _Turvo4_SIGN_CONFIG::kDdColWidths + 62)) + " next " +
                    S(Turvo().Get8(_Turvo4_SIGN_CONFIG::DdOffset(15) + _Turvo4_SIGN_CONFIG::kDdSize));
         },
         "1 w 9 row 7 col 8 next 0"},
        // "Turvo" without attributes does not open the section: the layout stays the factory's.
        {"<CFG><Turvo><SIGN pktsize=\"77\"/><FACE id=\"5\" gamma=\"9.9\"/></Turvo></CFG>",
         [&] { return S(Turvo().Get16(_Turvo4_SIGN_CONFIG::kPktSize)) + " " + gammas(); },
         "1023 " + factoryGammas},
    });
}

TEST_F(ConfigReaderRules, RecordsKeepWhatAnElementLeavesOut)
{
    // Lists "type:number:protocol" up to the first null entry. Four entries are there before the
    // first step, so the added TCPIP port 23 comes fifth, and "num" 24 alone yields 2:24:5 with
    // the type and protocol of port 23.
    auto ports = []
    {
        std::string s;
        for (int i = 0; g_Comm.GetEntry(i) != nullptr; i++)
            s += (i ? " " : "") + S(g_Comm.GetEntry(i)->m_byType) + ":" + S(g_Comm.GetEntry(i)->m_wNumber) +
                 ":" + S(g_Comm.GetEntry(i)->m_byProtocol);
        return s;
    };
    RunSteps({
        // A "PORT" with no attributes offers a copy of the previous one (held already, so not
        // added again); one with only a number takes the rest from the previous one.
        {"<CFG><PORT type=\"TCPIP\" num=\"23\" protocol=\"DE\"/><PORT/></CFG>", ports,
         "1:1:1 1:2:2 2:3001:1 4:3702:7 2:23:5"},
        {"<CFG><PORT num=\"24\"/></CFG>", ports, "1:1:1 1:2:2 2:3001:1 4:3702:7 2:23:5 2:24:5"},
        // The root record keeps, across reads, every attribute it was ever given.
        {Root("ds=\"Front\" pp=\"9\""), [] { return std::string(g_ConfigFile.m_Config.m_szDisplayName); },
         "Front"},
        {"<CFG/>",
         [] {
             // Neither value is in this document; both come from the root read one step earlier.
             return std::string(g_ConfigFile.m_Config.m_szDisplayName) + " " + S(g_ConfigFile.m_Config.m_wPP);
         },
         "Front 9"},
        // The blocks go back to the factory's at every read of the root.
        {"<CFG><GPRO gtable=\"G.HEX\" ccrr=\"5\"/></CFG>",
         [] { return std::string(g_ConfigFile.m_Config.m_Sarnik4Config.m_szGammaTable); }, "G.HEX"},
        {"<CFG/>",
         []
         {
             // The table name is empty and the first matrix word is 32767 again, so nothing is
             // left of "G.HEX" and the 5 from the step before.
             return std::string(g_ConfigFile.m_Config.m_Sarnik4Config.m_szGammaTable) + "|" +
                    S(g_ConfigFile.m_Config.m_Sarnik4Config.m_wColorMatrix[0]);
         },
         "|32767"},
    });
}

// Hexadecimal pairs after "0x" fill the five bytes from the left: "0x0102" gives 1 2 0 0 0, and of
// seven pairs the first five count. A mask without "0x" or with a single digit gives zeros.
TEST_F(ConfigReaderRules, OutputMasksTakeOnlyTheDigitsThatArePresent)
{
    // Reads the newest entry, so it needs at least one and does not suit a step that replaces an
    // older entry.
    auto last = []
    {
        const CIOManager& io = g_Peripheral.m_IOManager;
        const CIOPort& p = io.m_Ports[io.m_nPortCount - 1];
        std::string s = S(io.m_nPortCount) + " id " + S(p.m_dwNodeId) + " port " + S(p.m_byPort) + " mask";
        for (uint8_t b : p.m_byMask)
            s += " " + S(b);
        return s;
    };
    RunSteps({
        {"<CFG><OUT port=\"1\" mask=\"0x0102\" id=\"0x10\"/></CFG>", last, "1 id 16 port 1 mask 1 2 0 0 0"},
        {"<CFG><OUT port=\"2\" mask=\"0x01020304050607\" id=\"0x11\"/></CFG>", last,
         "2 id 17 port 2 mask 1 2 3 4 5"},
        {"<CFG><OUT port=\"3\" mask=\"0102030405\" id=\"0x12\"/></CFG>", last,
         "3 id 18 port 3 mask 0 0 0 0 0"},
        {"<CFG><OUT port=\"4\" mask=\"0xF\" id=\"0x12\"/></CFG>", last, "4 id 18 port 4 mask 0 0 0 0 0"},
        // The port number names the entry: a second "3" replaces the first, a node id goes in whole.
        {"<CFG><OUT port=\"3\" mask=\"0x0000000001\" id=\"0x42601\"/></CFG>",
         [] {
             // Port 3 was the third entry added, hence index 2; the count stays 4 because it was
             // replaced in place. The id 0x42601 is 271873, more than 16 bits hold.
             const CIOPort& p = g_Peripheral.m_IOManager.m_Ports[2];
             return S(g_Peripheral.m_IOManager.m_nPortCount) + " id " + S(p.m_dwNodeId) + " port " + S(p.m_byPort) +
                    " mask " + S(p.m_byMask[4]);
         },
         "4 id 271873 port 3 mask 1"},
        {"<CFG><OUT/></CFG>", last, "5 id 0 port 0 mask 0 0 0 0 0"},
    });
}

TEST_F(ConfigReaderRules, OnlyAnIdentityIsStoredAndAnAddressIdFixesIt)
{
    storage_test::MonitorSandbox monitor;
    // The last of these decodes to 36 characters with its dashes in the right places, so only a
    // check of each character refuses it.
    const char* const refused[] = {
        "0123456789AB-CDEF-0123-4567-89ABCDEF012",      // groups in the wrong places
        "0123ABCD-4567-89AB-CDEF-0123456789A",          // 35 characters
        "0123ABCD-4567-89AB-CDEF-0123456789ABC",        // 37
        "0123ABCG-4567-89AB-CDEF-0123456789AB",         // not hexadecimal
        "0123ABCD-4567-89AB-CDEF-0123456789&#13;&#10;", // a header line of its own
    };
    for (const char* id : refused)
    {
        Read(std::string("<CFG><DSC id=\"") + id + "\"/></CFG>");
        EXPECT_EQ(g_SystemManager.m_bRewriteConfig, 0) << id;
        EXPECT_EQ(monitor.FlashFile("GUID.DAT"), "<missing>") << id;
    }
    // A valid identity has three effects, checked one by one: the flash file, the copy in memory
    // and the request to rewrite the configuration.
    Read("<CFG><DSC id=\"00000000-1111-2222-3333-444444444444\"/></CFG>");
    EXPECT_EQ(monitor.FlashFile("GUID.DAT"), "00000000-1111-2222-3333-444444444444");
    EXPECT_STREQ(g_WebClientManager.m_szGuid, "00000000-1111-2222-3333-444444444444");
    EXPECT_EQ(g_SystemManager.m_bRewriteConfig, 1);
    // After an "ADDR" "id" (any value) the services' identities are ignored for the rest of the run.
    Read("<CFG><ADDR id=\"\"/><AUC id=\"55555555-6666-7777-8888-999999999999\"/></CFG>");
    // A separate document without "ADDR" shows that the lock outlasts the read that set it. The
    // AUC identity before it was refused within the same document, right after the "ADDR" element.
    Read("<CFG><DSC id=\"AAAAAAAA-1111-2222-3333-444444444444\"/></CFG>");
    EXPECT_EQ(monitor.FlashFile("GUID.DAT"), "00000000-1111-2222-3333-444444444444");
    EXPECT_STREQ(g_WebClientManager.m_szGuid, "00000000-1111-2222-3333-444444444444");
}

TEST_F(ConfigReaderRules, AutomaticRebootSettingsAreRangeChecked)
{
    // The fields follow struct tm: months count from 0 and years from 1900, so "2/29/28" reads
    // 1/29/128. The first row shows -1 throughout, the values before a setting is accepted. A bad
    // first number spoils the rest of the date, so "x/5/24" becomes month, day and year 1, or
    // 0/1/101. "resettime" with only an hour keeps the minute, giving 4:59.
    auto reset = []
    {
        const struct tm& t = g_SystemManager.m_tmAutoReset;
        return S(t.tm_mon) + "/" + S(t.tm_mday) + "/" + S(t.tm_year) + " " + S(t.tm_hour) + ":" +
               S(t.tm_min) + " every " + S(g_SystemManager.m_nFrequencyDays);
    };
    RunSteps({
        {"<CFG><AUTORESET frequencydays=\"0\"/></CFG>", reset, "-1/-1/-1 -1:-1 every -1"},
        {"<CFG><AUTORESET startdate=\"2/29/28\" resettime=\"23:59\" frequencydays=\"3\"/></CFG>", reset,
         "1/29/128 23:59 every 3"},
        {"<CFG><AUTORESET startdate=\"13/32/100\" resettime=\"24:60\" frequencydays=\"-2\"/></CFG>", reset,
         "1/29/128 23:59 every 3"},
        // Numbers that do not parse count as 1.
        {"<CFG><AUTORESET startdate=\"x/5/24\"/></CFG>", reset, "0/1/101 23:59 every 3"},
        {"<CFG><AUTORESET startdate=\"7/x\" resettime=\"4\"/></CFG>", reset, "6/1/101 4:59 every 3"},
    });
}
