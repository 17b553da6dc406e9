// STATUS.XML and DIAGNOSTICS.XML of a booted controller with its card: well formed for
// ElementTree, every attribute and label in its place, and values that match the controller:
// the card's size and its room for uploads (its free space as mtools reads it, less the room
// kept), the size and depth of CONFIG.XML, the part number the console printed, the brightness
// mode, the card's maker and the display logic's DVI bit.
#include "reports_support.h"
#include "card_firmware_test.h"

#include "DisplayDriver.h"
#include "FileSystem_SD.h"
#include "Managers.h"
#include "board_bus.h"
#include "mon_services.h"

#include <algorithm>
#include <cctype>

using namespace reports_system;
using namespace testsupport;

namespace
{

class ReportsStatusTest : public ReportsSystemTest
{
  protected:
    void BootReady()
    {
        image_ = MakeCard();
        PutFile(image_, "MSG.FYM", Pattern(3000, 1), "2024-01-15T10:30:45");
        BootMounted(image_);
        // CONFIG.XML is read; the status file takes its copy of the configuration as the boot
        // sequence gives it.
        Advance(200);
        g_StatusFile.m_Config = g_ConfigFile.m_Config;
    }

    std::vector<Element> Write(CFynXMLParser& file, const char* name)
    {
        EXPECT_TRUE(InThread(
            [&]
            {
                file.ToFile(nullptr, 0);
                NoteCardRoom();
                fx_media_flush(&g_FileSystem_SD.m_Media);
            }));
        text_ = FlashFile(name);
        return Elements(text_);
    }

    std::string image_;
    std::string text_;
};

std::string Value(const std::vector<Element>& elements, const std::string& label)
{
    for (const Element& e : elements)
        if (e.tag == "ENT" && e.Get("ds") == label)
            return e.Get("val");
    return "<none>";
}

} // namespace

TEST_F(ReportsStatusTest, StatusMatchesTheRunningController)
{
    BootReady();
    const std::vector<Element> config = Elements(FlashFile("CONFIG.XML"));
    ASSERT_FALSE(config.empty());
    const std::vector<Element> elements = Write(g_StatusFile, "STATUS.XML");
    ASSERT_GE(elements.size(), 2u) << text_;
    const Element& root = elements[0];
    EXPECT_EQ(root.tag, "STATUS");
    EXPECT_EQ(root.Names(), (std::vector<std::string>{"mem", "fmem", "dmem",   "vmem", "vfmem", "vr",  "temp",
                                                      "to",  "dim",  "adim",   "dm",   "type",  "ms",  "id",
                                                      "fr",  "sch",  "tstamp", "ds",   "logsz", "auth"}));
    const CardReference card = ReadCard(image_);
    EXPECT_EQ(root.Get("mem"), card.total);
    ExpectCardRoom(root.Get("fmem"), card);
    EXPECT_EQ(root.Get("dmem"), "0");
    // The part number the controller announced at start-up.
    const std::string vr = root.Get("vr");
    EXPECT_EQ(vr.substr(vr.find('-')), "-3.12.4");
    EXPECT_NE(ConsoleText().find("Executing " + vr.substr(0, vr.find('-'))), std::string::npos) << vr;
    // Size, depth and family as CONFIG.XML gives them.
    std::string type = config[0].Get("type");
    std::transform(type.begin(), type.end(), type.begin(), [](char c) { return c == 'x' ? 'X' : c; });
    EXPECT_EQ(root.Get("type"), type);
    EXPECT_EQ(root.Get("dm"), "1");
    EXPECT_EQ(root.Get("auth"), "OFF");
    EXPECT_EQ(elements.back().tag, "TIME");
    EXPECT_EQ(elements.back().Names(), (std::vector<std::string>{"sec", "zn", "dst", "dsta", "clk", "dclk"}));

    // A manual brightness is reported as set.
    g_Peripheral.m_Light.SetMode(false, 37, false);
    const std::vector<Element> manual = Write(g_StatusFile, "STATUS.XML");
    ASSERT_FALSE(manual.empty()) << text_;
    EXPECT_EQ(manual[0].Get("dm"), "0");
    EXPECT_EQ(manual[0].Get("dim"), "37");
    EXPECT_EQ(manual[0].Get("adim"), "41"); // 37 % of the range 6-100
}

TEST_F(ReportsStatusTest, DiagnosticsMatchTheCardAndTheDisplayLogic)
{
    BootReady();
    std::vector<Element> elements = Write(g_DiagnosticsFile, "DIAGNOSTICS.XML");
    ASSERT_GT(elements.size(), 1u) << text_;
    EXPECT_EQ(elements[0].tag, "DIAGNOSTICS");
    for (size_t i = 1; i < elements.size(); i++)
        EXPECT_EQ(elements[i].Names(), (std::vector<std::string>{"ds", "val"})) << elements[i].Get("ds");
    // The card model's manufacturer id, from the identification the mount read.
    EXPECT_EQ(elements.back().Get("ds"), "SD CARD VENDER ID");
    EXPECT_EQ(elements.back().Get("val"), "39");
    EXPECT_EQ(Value(elements, "DVI SIGNAL"), "NOT PRESENT");
    EXPECT_EQ(Value(elements, "MLC MICRO TYPE"), "2");
    std::string mac, ip;
    ASSERT_TRUE(InThread(
        [&]
        {
            mac = mon_getenv("ETHERADD") != nullptr ? mon_getenv("ETHERADD") : "";
            ip = mon_getenv("IPADD") != nullptr ? mon_getenv("IPADD") : "";
        }));
    EXPECT_EQ(Value(elements, "MAC ADDRESS"), mac);
    EXPECT_EQ(Value(elements, "IP ADDRESS"), ip);

    // The display logic reports a DVI signal.
    ASSERT_TRUE(InThread(
        [] { bus_write16(DL_START_VALUE, static_cast<uint16_t>(bus_read16(DL_START_VALUE) | 0x10)); }));
    elements = Write(g_DiagnosticsFile, "DIAGNOSTICS.XML");
    EXPECT_EQ(Value(elements, "DVI SIGNAL"), "PRESENT") << text_;
}
