// DIAGNOSTICS.XML: the labels in their order with their values, the gateway only when set, the
// module-link statistics only with the fourth-generation link and devices on port 0, and the SD
// card's maker last.
#include "Managers.h"
#include "SarnikTranslation.h"
#include "mon_services.h"
#include "reports_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace reports_test;

namespace
{

using Attributes = std::vector<std::pair<std::string, std::string>>;

// Each case prepares the global objects the report draws on, calls Write, and checks the parsed
// elements, with the raw text at hand for byte checks. Because those objects are shared by the
// whole program, SetUp and TearDown keep one case's database and sensor values out of the next.
class DiagnosticsFileTest : public ReportsTest
{
  protected:
    void SetUp() override
    {
        ReportsTest::SetUp();
        // No module-link database.
        g_DiagDB.m_bSarnik4Database = 0;
        // A database left by earlier code would put module-link elements after "DVI SIGNAL" and
        // upset the exact label list of the first case.
        g_DiagDB.FreeDatabase();
    }
    void TearDown() override
    {
        g_DiagDB.FreeDatabase();
        // The sensor nodes are the program's own: the next case finds them never polled.
        g_Peripheral.m_Light = m_light;
        // The base class is taken down last, the reverse of SetUp, so the globals are restored
        // while its environment still stands.
        g_Peripheral.m_Temperature = m_temperature;
        ReportsTest::TearDown();
    }

    // Copied when the fixture object is constructed, which gtest does anew for each case and
    // before SetUp, so these are the values from before the case touched the nodes.
    const CLight m_light = g_Peripheral.m_Light;
    const CTemperature m_temperature = g_Peripheral.m_Temperature;

    // Builds the module-link database from tables declaring these MLCs and pixel-driver cards.
    static void CreateDatabase(uint32_t ports, const uint32_t (&mlcs)[2], const uint32_t (&plcs)[2])
    {
        // Static, so the tables outlive the call and are reused by the next one; Clear wipes what
        // the previous case left.
        static TRANSLATION_TABLES tables;
        tables.Clear();
        // The tables hold counts less one: 2 ports are stored as 1. A device count of 0 wraps to
        // 4294967295 in the unsigned subtraction below, and the first module-link case relies on
        // that being read as no devices.
        tables.m_General.dwNumSarnikOutputs = ports - 1;
        for (uint32_t p = 0; p < 2; p++)
        {
            tables.m_Port[p].dwOutputEnable = 1;
            tables.m_Port[p].dwReverseEnable = 0;
            tables.m_Port[p].dwMLCs = mlcs[p] - 1;
            tables.m_Port[p].dwKelvraDrivers = plcs[p] - 1;
        }
        g_DiagDB.FreeDatabase();
        // A fatal assertion returns from this helper alone, not from the calling test. It also
        // needs a function returning void, which is why nothing is handed back.
        ASSERT_EQ(g_DiagDB.CreateDatabase(&tables), 1u);
    }

    // Runs the writer to the end in RunInThread, then reads the finished report back from the
    // flash and parses it. A failed run is recorded but does not stop here, so callers check the
    // element count before they index.
    std::vector<Element> Write()
    {
        EXPECT_TRUE(RunInThread([&] { g_DiagnosticsFile.ToFile(nullptr, 0); }));
        text = FlashFile("DIAGNOSTICS.XML");
        return Elements(text);
    }

    // The elements' labels, and each value by label.
    static std::vector<std::string> Labels(const std::vector<Element>& elements)
    {
        // Index 0 is the root. The tag test leaves out the MLC and PLC elements, which carry no
        // label.
        std::vector<std::string> labels;
        for (size_t i = 1; i < elements.size(); i++)
            if (elements[i].tag == "ENT")
                labels.push_back(elements[i].Get("ds"));
        return labels;
    }
    static std::string Value(const std::vector<Element>& elements, const std::string& label)
    {
        for (const Element& e : elements)
            if (e.tag == "ENT" && e.Get("ds") == label)
                return e.Get("val");
        // Differs from an empty string, so a missing entry can be told from one whose value is
        // empty.
        return "<none>";
    }

    // The raw report of the latest Write, for checks on line ends and nesting that the parsed
    // elements do not show, and for failure messages.
    std::string text;
};

} // namespace

TEST_F(DiagnosticsFileTest, LabelsComeInTheirOrderWithTheirValues)
{
    ASSERT_TRUE(RunInThread(
        []
        {
            mon_setenv("ETHERADD", "00:11:22:33:44:55");
            mon_setenv("IPADD", "192.168.7.9");
            mon_setenv("NETMASK", "255.255.255.0");
            mon_setenv("GIPADD", "192.168.7.1");
        }));
    snprintf(g_Display.m_DisplayDriver.m_szLogicName, sizeof g_Display.m_DisplayDriver.m_szLogicName, "%s",
             "KM4069185.RBF");
    // These three numbers come out in decimal as MODULE TYPE 3, REFRESH RATE 120 and DETECTED CLK
    // 2.
    g_Display.m_DisplayDriver.m_byDisplayType = 3;
    g_Display.m_byFrameRate = 120;
    g_Peripheral.m_Clock.m_byCurrentClockSource = 2;
    CLight& light = g_Peripheral.m_Light;
    // The label's number is the low 16 bits of the CAN id less a base: 0x2005 - 0x2000 gives
    // "LIGHT 5". For the temperature node below the base is 0x2100, so 0x2103 gives "TEMP 3".
    light.m_dwCanId = 0x42005;
    light.m_wLightLevel = 321;
    light.m_wDeviceVersion = 12;
    light.m_wDeviceType = 34;
    CTemperature& temperature = g_Peripheral.m_Temperature;
    temperature.m_dwCanId = 0x42103;
    temperature.m_nCelsius = -7;
    // The offset is added to the reading in the report: -7 + 2 gives the "-5" expected below.
    temperature.SetTemperatureOffset(2);
    temperature.m_wDeviceVersion = 56;
    temperature.m_wDeviceType = 78;

    const std::vector<Element> elements = Write();
    ASSERT_GT(elements.size(), 1u) << text;
    EXPECT_EQ(elements[0].tag, "DIAGNOSTICS");
    EXPECT_TRUE(elements[0].attributes.empty());
    EXPECT_EQ(text.substr(0, 15), "<DIAGNOSTICS>\r\n");
    EXPECT_EQ(text.substr(text.size() - 16), "\r\n</DIAGNOSTICS>") << "no line end after the end tag";
    // Names are compared as a sequence, so "ds" must come before "val", and an additional
    // attribute fails too.
    for (size_t i = 1; i < elements.size(); i++)
        EXPECT_EQ(elements[i].Names(), (std::vector<std::string>{"ds", "val"})) << elements[i].Get("ds");

    // The whole list is compared at once, so a missing, added or moved entry fails. MEMORY MAP is
    // checked by its place here and has no line in the value table below.
    EXPECT_EQ(Labels(elements), (std::vector<std::string>{"INTERNAL TEMPERATURE",
                                                          "DISPLAY DRIVER VERSION",
                                                          "BOOTLOADER VERSION",
                                                          "MLC MICRO TYPE",
                                                          "MLC MICRO REV",
                                                          "MLC EPLD TYPE",
                                                          "MLC EPLD REV",
                                                          "MAC ADDRESS",
                                                          "LIGHT 5",
                                                          "TEMP 3",
                                                          "LIGHT VERSION 5",
                                                          "TEMP VERSION 3",
                                                          "LIGHT TYPE 5",
                                                          "TEMP TYPE 3",
                                                          "MODULE TYPE",
                                                          "IP ADDRESS",
                                                          "NET MASK",
                                                          "GATEWAY ADDRESS",
                                                          "REFRESH RATE",
                                                          "DETECTED CLK",
                                                          "MEMORY MAP",
                                                          "DVI SIGNAL",
                                                          "SD CARD VENDER ID"}));
    // Asked of the monitor after the report was written, so the comparison holds as long as the
    // reading stays the same in between.
    int temperatureNow = 0;
    std::string bootloader;
    ASSERT_TRUE(RunInThread(
        [&]
        {
            temperatureNow = mon_gettemp();
            // Building a std::string from a null pointer is undefined, so a null version becomes
            // an empty text.
            bootloader = mon_mrvversion() != nullptr ? mon_mrvversion() : "";
        }));
    // The MLC figures 2 to 5 are not set in this test's body; the other fixed values repeat what
    // was set above, apart from the two "NOT PRESENT" entries.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"INTERNAL TEMPERATURE", std::to_string(temperatureNow)},
        {"DISPLAY DRIVER VERSION", "KM4069185.RBF"},
        {"BOOTLOADER VERSION", bootloader},
        {"MLC MICRO TYPE", "2"},
        {"MLC MICRO REV", "3"},
        {"MLC EPLD TYPE", "4"},
        {"MLC EPLD REV", "5"},
        {"MAC ADDRESS", "00:11:22:33:44:55"},
        {"LIGHT 5", "321"},
        {"TEMP 3", "-5"},
        {"LIGHT VERSION 5", "12"},
        {"TEMP VERSION 3", "56"},
        {"LIGHT TYPE 5", "34"},
        {"TEMP TYPE 3", "78"},
        {"MODULE TYPE", "3"},
        {"IP ADDRESS", "192.168.7.9"},
        {"NET MASK", "255.255.255.0"},
        {"GATEWAY ADDRESS", "192.168.7.1"},
        {"REFRESH RATE", "120"},
        {"DETECTED CLK", "2"},
        {"DVI SIGNAL", "NOT PRESENT"},
        {"SD CARD VENDER ID", "NOT PRESENT"},
    };
    for (const auto& [label, value] : expected)
        EXPECT_EQ(Value(elements, label), value) << label;
}

TEST_F(DiagnosticsFileTest, UnsetVariablesGiveEmptyValuesAndNoGateway)
{
    ASSERT_TRUE(RunInThread(
        []
        {
            // A null value removes the variable, which the report must treat differently by entry:
            // the gateway's is left out, while the other three stay with an empty value.
            for (const char* name : {"ETHERADD", "IPADD", "NETMASK", "GIPADD"})
                mon_setenv(name, nullptr);
        }));
    const std::vector<Element> elements = Write();
    ASSERT_GT(elements.size(), 1u) << text;
    const std::vector<std::string> labels = Labels(elements);
    EXPECT_EQ(std::count(labels.begin(), labels.end(), "GATEWAY ADDRESS"), 0);
    EXPECT_EQ(Value(elements, "MAC ADDRESS"), "");
    EXPECT_EQ(Value(elements, "IP ADDRESS"), "");
    EXPECT_EQ(Value(elements, "NET MASK"), "");
    // Sensor nodes never polled have CAN id 0; the address is taken as 16 bits.
    EXPECT_EQ(Value(elements, "LIGHT 57344"), "65535");
    // With CAN id 0 the base is subtracted from zero and wraps in 16 bits: 0 - 0x2000 is 0xE000,
    // or 57344, for the light, and 0 - 0x2100 is 0xDF00, or 57088, here.
    EXPECT_EQ(Value(elements, "TEMP 57088"), "-127"); // no reading yet
    EXPECT_EQ(elements.back().Get("ds"), "SD CARD VENDER ID");
    EXPECT_EQ(elements.back().Get("val"), "NOT PRESENT");
}

TEST_F(DiagnosticsFileTest, ModuleLinkStatisticsFollowTheDatabase)
{
    // In the first case port 1 has devices but port 0 has none, and no block may appear. In the
    // "MLCs" case port 0 has both kinds, and the MLCs alone are listed, with the entry's value 1;
    // value 2 stands for a list of pixel-driver cards.
    const struct
    {
        const char* name;
        uint8_t flag;
        uint32_t ports;
        // Device counts per port. Where a case has one port, its second count is 0, so the loops
        // below never ask for a device on a port the database lacks.
        uint32_t mlcs[2];
        uint32_t plcs[2];
        // Elements in document order with attributes in written order, both compared exactly. An
        // empty block means the vendor entry follows "DVI SIGNAL" directly.
        std::vector<std::pair<std::string, Attributes>> block; // the ENT's val, then its elements
    } cases[] = {
        {"flag set, nothing on port 0", 1, 2, {0, 3}, {0, 2}, {}},
        {"flag clear", 0, 1, {2, 0}, {0, 0}, {}},
        {"MLCs",
         1,
         2,
         {2, 1},
         {4, 0},
         {{"ENT", {{"ds", "SK4 MLC COMM STATUS"}, {"val", "1"}}},
          {"MLC", {{"port", "0"}, {"addr", "0"}, {"cstat", "0"}}},
          {"MLC",
           {{"port", "0"},
            {"addr", "1"},
            {"cstat", "64"},
            {"hdwr_id", "101"},
            {"epld_type", "104"},
            {"epld_rev", "105"},
            {"up_type", "102"},
            {"up_rev", "103"},
            {"bl_epld_type", "113"},
            {"bl_epld_rev", "114"},
            {"bl_up_type", "111"},
            {"bl_up_rev", "112"}}},
          {"MLC", {{"port", "1"}, {"addr", "0"}, {"cstat", "0"}}}}},
        {"pixel-driver cards",
         1,
         1,
         {0, 0},
         {3, 0},
         {{"ENT", {{"ds", "SK4 MLC COMM STATUS"}, {"val", "2"}}},
          {"PLC", {{"port", "0"}, {"addr", "0"}, {"cstat", "0"}}},
          {"PLC", {{"port", "0"}, {"addr", "1"}, {"cstat", "255"}}},
          {"PLC", {{"port", "0"}, {"addr", "2"}, {"cstat", "7"}}}}},
    };
    for (const auto& c : cases)
    {
        // The database is built even when the flag is 0, so in that case the flag alone keeps the
        // block out of the report.
        g_DiagDB.m_bSarnik4Database = c.flag;
        CreateDatabase(c.ports, c.mlcs, c.plcs);
        for (uint32_t p = 0; p < 2; p++)
        {
            // Every declared device starts from status 0, so a nonzero "cstat" in the report can
            // come only from the settings further down.
            for (uint32_t i = 0; i < c.mlcs[p]; i++)
                g_DiagDB.UseMLCsConfigStatus(p, i, 0);
            for (uint32_t i = 0; i < c.plcs[p]; i++)
                g_DiagDB.GetPLCDeviceContext(p, i)->m_Config.UseData(0);
        }
        // Port 0 has no second MLC in some cases, hence the null test; the same goes for the cards
        // below.
        if (CSK4DiagMLC* mlc = g_DiagDB.GetMLCDeviceContext(0, 1))
        {
            // With status 64 the MLC's element gains its type and revision attributes; its
            // neighbours with status 0 show just port, address and status.
            mlc->m_Config.UseData(64);
            // Data words 1..14 of port 0's second MLC carry 100 + the word number.
            uint16_t* words = reinterpret_cast<uint16_t*>(mlc->m_pStatic);
            // Distinct values show which word feeds which attribute: "hdwr_id" 101 is word 1 and
            // "bl_epld_rev" 114 is word 14. Words 6 to 10 would show as 106 to 110, which the
            // expected element does not contain.
            for (uint16_t w = 0; w < SK4_DB_STATIC_WORDS; w++)
                words[w] = static_cast<uint16_t>(100 + w);
        }
        // In the "MLCs" case these cards exist as well and get their statuses, yet must not
        // appear.
        if (CSK4DiagPLC* plc = g_DiagDB.GetPLCDeviceContext(0, 1))
            plc->m_Config.UseData(255);
        if (CSK4DiagPLC* plc = g_DiagDB.GetPLCDeviceContext(0, 2))
            plc->m_Config.UseData(7);

        const std::vector<Element> elements = Write();
        ASSERT_GT(elements.size(), 1u) << text;
        // The block comes right after "DVI SIGNAL"; the vendor entry stays last.
        size_t at = 0;
        while (at < elements.size() && elements[at].Get("ds") != "DVI SIGNAL")
            at++;
        ASSERT_LT(at, elements.size()) << c.name;
        std::vector<std::pair<std::string, Attributes>> block;
        // Stops one short of the end, leaving out the vendor entry that is checked on its own
        // below.
        for (size_t i = at + 1; i + 1 < elements.size(); i++)
            block.emplace_back(elements[i].tag, elements[i].attributes);
        EXPECT_EQ(block, c.block) << c.name << "\n" << text;
        EXPECT_EQ(elements.back().Get("ds"), "SD CARD VENDER ID") << c.name;
        if (!c.block.empty())
        {
            // The parsed list is flat and hides nesting. The raw text shows that the entry's end
            // tag comes after its device elements, directly before the vendor entry.
            EXPECT_NE(text.find("</ENT>\r\n<ENT ds=\"SD CARD VENDER ID\""), std::string::npos) << text;
        }
    }
}

TEST_F(DiagnosticsFileTest, TextsFromTheMonitorAreEscaped)
{
    // Elements gives back the decoded text, so receiving the same characters shows that the markup
    // characters were escaped in the file and did not break its structure.
    ASSERT_TRUE(RunInThread([] { mon_setenv("ETHERADD", "<bad> & \"odd\""); }));
    snprintf(g_Display.m_DisplayDriver.m_szLogicName, sizeof g_Display.m_DisplayDriver.m_szLogicName, "%s",
             "A&B<C>");
    const std::vector<Element> elements = Write();
    ASSERT_GT(elements.size(), 1u) << text;
    EXPECT_EQ(Value(elements, "MAC ADDRESS"), "<bad> & \"odd\"");
    EXPECT_EQ(Value(elements, "DISPLAY DRIVER VERSION"), "A&B<C>");
}
