// Shared set-up of the display core's tests: a fresh kernel in virtual time, the boot monitor on a
// scratch folder and the board's models, a display object of the test's own with stand-ins for
// the neighbouring subsystems, messages and the probe font in the monitor's flash, and the
// oracle's pictures (display_oracle.py beside this file).
#pragma once

#include "DisplayServices.h"
#include "FynDisplay.h"
#include "Managers.h"
#include "board.h"
#include "display_logic.h"
#include "dma_controller.h"
#include "file_tools.h"
#include "firmware_state.h"
#include "scratch_monitor.h"
#include "logic_image.h"
#include "mon_services.h"
#include "process_tools.h"
#include "tx_host.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace displaycore
{

// The neighbours as a test wants them: a real-time-data buffer, counters and timers it sets.
class FakeServices : public CDisplayServices
{
  public:
    FakeServices() : rtd(20000, ' ') {}
    uint8_t GetSignBrightness() override { return brightness; }
    const uint8_t* ReadRTD(uint32_t dwOffset, uint32_t dwLength) override
    {
        return dwOffset + static_cast<uint64_t>(dwLength) <= rtd.size() ? rtd.data() + dwOffset : nullptr;
    }
    bool GetCounterValue(uint8_t byNumber, int32_t* pnValue) override
    {
        counterAsked = byNumber;
        *pnValue = counter;
        return true;
    }
    bool GetTimerValue(uint8_t byNumber, int32_t* pnValue) override
    {
        timerAsked = byNumber;
        *pnValue = timer;
        return true;
    }

    std::vector<uint8_t> rtd;
    uint8_t brightness = 50;
    int32_t counter = 0;
    int32_t timer = 0;
    int counterAsked = -1;
    int timerAsked = -1;
};

// A display whose protected parts the tests reach.
class TestDisplay : public CFynDisplay
{
  public:
    using CDisplay::FieldText;
    using CDisplay::m_bBankChanged;
    using CDisplay::SetFrameReady;
    using SimpleParser::m_bTextTouched;
    using SimpleParser::m_byLineIndex;
    using SimpleParser::m_Message;
};

class DisplayCoreTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        txhost::reset_for_tests();
        m_monitor.stdout_writer = [this](const char* data, size_t length) { m_console.append(data, length); };
        ASSERT_TRUE(m_scratch.Start(m_monitor, "signfw-display-core", "state"));
        board::Settings settings;
        settings.state_dir = m_monitor.state_dir;
        settings.serial.ptys = false;
        board::start(settings);
        txhost::start_scheduler();
        display = std::make_unique<TestDisplay>();
        display->SetDisplayServices(&services);
    }

    void TearDown() override
    {
        display.reset();
        board::stop();
        m_scratch.Stop();
        txhost::reset_for_tests();
    }

    // A display logic image whose header gives the refresh code, stored where the driver loads it.
    static void StoreLogic(uint8_t refresh_code)
    {
        std::vector<uint8_t> image(1000, 0x3C);
        logic_image::write_header(image.data(), "KM4069185.RBF", 40, refresh_code);
        ASSERT_EQ(mon_tfsadd("KM4069185.RBF", nullptr, nullptr, image.data(), static_cast<int>(image.size())),
                  0);
    }

    static void StoreFlash(const char* name, const std::string& data)
    {
        ASSERT_EQ(mon_tfsadd(name, nullptr, nullptr, reinterpret_cast<const unsigned char*>(data.data()),
                             static_cast<int>(data.size())),
                  0);
    }

    // The probe font of the oracle in the flash, under PROBE.FNT.
    static void StoreProbeFont()
    {
        testsupport::TempDir dir("signfw-display-font");
        const std::string path = dir.path + "/PROBE.FNT";
        testsupport::RunPython("unit/display_core/display_oracle.py", {"font", path, "PROBE.FNT"});
        std::string data;
        {
            FILE* f = fopen(path.c_str(), "rb");
            ASSERT_NE(f, nullptr);
            char buffer[4096];
            size_t n;
            while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
                data.append(buffer, n);
            fclose(f);
        }
        StoreFlash("PROBE.FNT", data);
    }

    // Configures the display as the boot thread does, for a one-bit sign unless asked otherwise.
    void Configure(int height, int width, uint8_t bpp = 1)
    {
        display->Configure(nullptr, height, width, bpp, 250, 8, 16, &g_ConfigFile.m_Config.m_TurvoConfig,
                           &g_ConfigFile.m_Config.m_Sarnik4Config);
    }

    // The display image's pixels as rows of "#" (not 0) and ".".
    std::vector<std::string> Rows() const
    {
        const CImage& image = display->m_DisplayImage;
        std::vector<std::string> rows;
        for (int y = 0; y < image.m_wHeight; y++)
        {
            std::string row;
            for (int x = 0; x < image.m_wWidth; x++)
            {
                const uint8_t* p =
                    image.m_pData + (static_cast<size_t>(y) * image.m_wWidth + x) * image.m_byBytesPerPixel;
                bool lit = false;
                for (int k = 0; k < image.m_byBytesPerPixel; k++)
                    lit = lit || p[k] != 0;
                row += lit ? '#' : '.';
            }
            rows.push_back(row);
        }
        return rows;
    }

    // Attaches a message stored in the flash and composes its next frame in the entry phase, its
    // text drawn.
    int ComposeNextFrame(const char* name)
    {
        if (display->SetBuffer(nullptr, mon_tfsstat(name)) == 0)
            return -1;
        display->BlankDisplay();
        display->m_byRunState = DISPLAY_RUN_ENTRY;
        display->ResetAllWindowStates(true);
        display->SetTextToRender(nullptr);
        return display->ParseNextFrame();
    }

    // The oracle's one-bit picture of text in a window (the whole display when w is 0).
    static std::vector<std::string> OracleText(int width, int height, const std::string& text, int hj = 0,
                                               int vj = 1, int x = 0, int y = 0, int w = 0, int h = 0)
    {
        std::vector<std::string> args = {"text", std::to_string(width), std::to_string(height),
                                         text,   std::to_string(hj),    std::to_string(vj)};
        if (w != 0)
            for (int v : {x, y, w, h})
                args.push_back(std::to_string(v));
        return testsupport::RunPython("unit/display_core/display_oracle.py", args);
    }

    FakeServices services;
    std::unique_ptr<TestDisplay> display;
    std::string m_console;
    MonitorSettings m_monitor;
    testsupport::ScratchMonitor m_scratch;
};

} // namespace displaycore
