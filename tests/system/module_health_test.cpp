// Heat and module health in the booted firmware: a hot board dims the sign by one step a second
// to 6 and back, with its LOG.XML entries and the fans of zone 0 forced on and freed; a grid of
// hot Zentrion modules is identified, turns thermal dimming on (as the service console's
// "xum -d zentrion getthermaldimming" reports) and the fans of face 0; module flags reach the
// test patterns through the screens' binding.
#include "card_firmware_test.h"

#include "../unit/log/log_support.h"
#include "Managers.h"
#include "ScreenServices.h"
#include "XumCmd.h"
#include "display_logic.h"
#include "monitor.h"
#include "zentrion_grid.h"

#include <algorithm>
#include <sstream>

using namespace testsupport;

namespace
{

class ModuleHealthTest : public CardFirmwareTest
{
  protected:
    void Run(const std::string& line)
    {
        int status = -1;
        ASSERT_TRUE(InThread([&] { status = monitor_run_line(line.c_str()); })) << line;
        EXPECT_EQ(status, 0) << line;
    }
    std::string Xum(const std::string& line)
    {
        std::vector<std::string> words;
        std::istringstream in(line);
        for (std::string word; in >> word;)
            words.push_back(word);
        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        const size_t before = ConsoleText().size();
        EXPECT_TRUE(InThread([&] { XumCmd(static_cast<int>(words.size()), argv.data()); })) << line;
        return ConsoleText().substr(before);
    }
    static int Brightness() { return g_Peripheral.m_Light.GetSignBrightness(); }
    // Samples the brightness once a second until it is the level (at most max_seconds).
    static std::vector<int> BrightnessUntil(int level, int max_seconds)
    {
        std::vector<int> seen{Brightness()};
        for (int s = 0; s < max_seconds && seen.back() != level; s++)
        {
            Advance(100);
            seen.push_back(Brightness());
        }
        return seen;
    }
    std::vector<std::string> LogTexts(const std::string& image)
    {
        std::vector<std::string> texts;
        for (const auto& e : log_test::ParseWithElementTree(Mtype(image, "/LOG.XML")).entries)
            texts.push_back(e.ds);
        return texts;
    }
};

// Steps of one level a second, down or up, with no jump.
void ExpectOneStepASecond(const std::vector<int>& seen, int direction)
{
    for (size_t i = 1; i < seen.size(); i++)
    {
        const int step = (seen[i] - seen[i - 1]) * direction;
        EXPECT_TRUE(step == 0 || step == 1 || (step == 2 && i == 1)) << "second " << i << ": " << seen[i - 1]
                                                                     << " to " << seen[i];
    }
}

} // namespace

TEST_F(ModuleHealthTest, AHotBoardDimsTheSignToSixAndBack)
{
    const std::string image = dir_ + "/card.img";
    BootMounted(image, 64);
    Run("sensor light 65534"); // a bright day: brightness 100
    Run("sensor temp 20");
    ASSERT_TRUE(AdvanceUntil([] { return Brightness() == 100 && g_Peripheral.m_Temperature.GetCelsiusTemp() == 20; },
                             6000));

    // The factory CONFIG.XML starts dimming above 65 C and ends it below 55 C; these are the
    // thresholds the firmware has without one ("tph" 70, "tpl" 65).
    g_ThermalDimmingManager.m_dwStartTemperature = 70;
    g_ThermalDimmingManager.m_dwEndTemperature = 65;
    Run("sensor boardtemp 71");
    ASSERT_TRUE(AdvanceUntil([] { return Brightness() < 100; }, 300));
    const std::vector<int> down = BrightnessUntil(6, 200);
    ASSERT_EQ(down.back(), 6);
    ExpectOneStepASecond(down, -1);
    EXPECT_GE(down.size(), 90u) << "93 steps of one a second";
    Advance(500);
    EXPECT_EQ(Brightness(), 6);
    // The brightness the display logic shows follows.
    ASSERT_TRUE(AdvanceUntil([] { auto f = board::display_frame(0); return f && f->brightness <= 16; }, 1000));
    ASSERT_TRUE(AdvanceUntil([] { return board::zentrion_fans_on(); }, 2200)) << "zone 0 forced on above 67 C";

    std::vector<std::string> log = LogTexts(image);
    EXPECT_EQ(std::count(log.begin(), log.end(), "Thermal dimming enabled Controller=71C External=20C"), 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), "Thermal dimming minimum reached (6) External=20C"), 1);

    Run("sensor boardtemp 68"); // between the thresholds: nothing changes
    Advance(500);
    EXPECT_EQ(Brightness(), 6);

    Run("sensor boardtemp 64");
    ASSERT_TRUE(AdvanceUntil([] { return Brightness() > 6; }, 300));
    const std::vector<int> up = BrightnessUntil(100, 200);
    ASSERT_EQ(up.back(), 100);
    ExpectOneStepASecond(up, 1);
    ASSERT_TRUE(AdvanceUntil([] { return g_Peripheral.m_Light.m_bThermalDimming == 0; }, 300));
    log = LogTexts(image);
    EXPECT_EQ(std::count(log.begin(), log.end(), "Thermal dimming disabled Controller=64C External=20C"), 1);
    EXPECT_TRUE(board::zentrion_fans_on()) << "64 C is not below 63 C";

    Run("sensor boardtemp 62");
    ASSERT_TRUE(AdvanceUntil([] { return !board::zentrion_fans_on(); }, 2200)) << "zone 0 freed below 63 C";
    Run("sensor boardtemp 25");
}

TEST_F(ModuleHealthTest, HotZentrionModulesDimAndRunTheFans)
{
    Options options;
    options.until_steady = false;
    Boot(options);
    // 25 modules of type 0x61 at their dimming level; one more position holds a module that
    // gives no valid id.
    for (int i = 0; i < 25; i++)
        board::zentrion_set_module(i / 32, i % 32, board::ZentrionModule{0x61, 0, 3, 1});
    board::zentrion_set_module(1, 4, board::ZentrionModule{0x75, 0, 0, 1});
    CDiagnostic_Zentrion& zen = g_Display.m_DisplayDriver.m_Diagnostic_Zentrion;
    ASSERT_TRUE(AdvanceUntil([] { return board::display_register(0x22) == 0x61; }, 20000))
        << int(zen.m_byMode) << " " << int(zen.m_byPrimaryModuleID) << " " << zen.m_dwModuleCount << " "
        << board::zentrion_commands(8) << " " << board::display_register(0x22) << " " << board::zentrion_module(0, 0).id;
    EXPECT_EQ(zen.m_dwReliefNeeded, 3u);
    EXPECT_EQ(zen.m_dwDimmingNeeded, 25u);

    EXPECT_EQ(Xum("xum -d zentrion getthermaldimming"), "Thermal Dimming Off\r\n");
    // 22 rounds of 512 ticks and some.
    ASSERT_TRUE(AdvanceUntil([] { return g_Peripheral.m_ZentrionThermalControl.GetModuleThermalDimming() != 0; },
                             22 * 600));
    EXPECT_EQ(zen.m_adwPresentCount[0][0], 22u);
    EXPECT_EQ(Xum("xum -d zentrion getthermaldimming"), "Thermal Dimming On\r\n");
    ASSERT_TRUE(AdvanceUntil([] { return board::zentrion_fans_on(); }, 2200));

    // The module without a valid id is shown failed; the others are not.
    CScreenServices& screens = CScreenServices::Default();
    EXPECT_EQ(screens.GetZentrionHealthFlags(1, 4) & 1u, 1u);
    EXPECT_EQ(screens.GetZentrionHealthFlags(0, 3) & 1u, 0u);
    EXPECT_EQ(screens.GetZentrionHealthFlags(8, 0), 0u);

    // The thermal manager takes the module dimming up.
    ASSERT_TRUE(AdvanceUntil([] { return g_Peripheral.m_Light.m_bThermalDimming != 0; }, 300));
    bool logged = false;
    for (int i = 0; g_Log.GetRecent(i) != nullptr && !logged; i++)
        logged = std::string(g_Log.GetRecent(i)->m_szText).rfind("Thermal dimming enabled Primary mods External=", 0) == 0;
    EXPECT_TRUE(logged);

    // Cooled down: off again after the hysteresis.
    board::zentrion_set_all_levels(0);
    ASSERT_TRUE(AdvanceUntil([] { return g_Peripheral.m_ZentrionThermalControl.GetModuleThermalDimming() == 0; },
                             25 * 600));
    EXPECT_EQ(Xum("xum -d zentrion getthermaldimming"), "Thermal Dimming Off\r\n");
}

TEST_F(ModuleHealthTest, ASilentLinkModuleIsFailedOnceItsFaceIsJudged)
{
    Boot();
    CDisplay& display = g_Display;
    const int saved[4] = {display.m_nHeight, display.m_nWidth, display.m_nSignConfigA, display.m_nSignConfigB};
    display.m_nHeight = 32;
    display.m_nWidth = 64;
    display.m_nSignConfigA = 16;
    display.m_nSignConfigB = 32;
    CSarnik4DiagnosticsAPP& app = display.m_DisplayDriver.m_Sarnik4DiagnosticsAPP;
    CScreenServices& screens = CScreenServices::Default();
    const auto answer = [&](uint16_t status, uint16_t address)
    {
        Diagnostic_Packet_Rx a{};
        a.m_wStatus = status;
        a.m_awWords[SK4_RX_TYPE] = SK4_TYPE_MODULE;
        a.m_awWords[SK4_RX_ADDRESS] = address;
        a.m_awWords[SK4_RX_QUERY] = SK4_QUERY_CREATED;
        a.m_awWords[SK4_RX_DATA] = 0x61;
        ASSERT_TRUE(InThread([&] { app.m_CurrentAnswer = a; app.ProcessZentrionDiagnostics(); }));
    };
    answer(SK4_RX_ANSWERED, 4);
    answer(SK4_RX_NO_ANSWER, 5);
    answer(SK4_RX_ANSWERED, 6);
    EXPECT_EQ(screens.GetLinkHealthFlags(1, 1), 0u) << "face 1 not judged yet";
    answer(SK4_RX_ANSWERED, 7);
    EXPECT_EQ(screens.GetLinkHealthFlags(1, 1), 1u);
    EXPECT_EQ(screens.GetLinkHealthFlags(1, 0), 0u);
    EXPECT_EQ(screens.GetLinkHealthFlags(4, 0), 0u);
    EXPECT_EQ(screens.GetLinkHealthFlags(0, 256), 0u);
    display.m_nHeight = saved[0];
    display.m_nWidth = saved[1];
    display.m_nSignConfigA = saved[2];
    display.m_nSignConfigB = saved[3];
}
