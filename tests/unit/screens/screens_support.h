// Shared set-up of the screens' tests: a fresh kernel in virtual time, the boot monitor on a scratch
// folder, the board's models and the shared buffers; a display object of the test's own whose
// neighbours (module health, fans, network, ports, clock, service console) are a fake the test
// sets; and the oracle's pictures and bytes (screens_oracle.py beside this file).
#pragma once

#include "CommEntry.h"
#include "DisplayServices.h"
#include "FynDisplay.h"
#include "Managers.h"
#include "ScreenServices.h"
#include "board.h"
#include "file_tools.h"
#include "firmware_state.h"
#include "kernel_jobs.h"
#include "mon_services.h"
#include "process_tools.h"
#include "scratch_monitor.h"
#include "shared_buffers.h"
#include "startup.h"
#include "tx_host.h"
#include "video_input.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace screens
{

class FakeScreens : public CScreenServices
{
  public:
    uint32_t GetZentrionHealthFlags(unsigned int nRow, unsigned int nColumn) override
    {
        return zentrion[{nRow, nColumn}];
    }
    uint32_t GetLinkHealthFlags(unsigned int nFace, unsigned int nIndex) override
    {
        return link[{nFace, nIndex}];
    }
    void EnableFanOverride(uint8_t byZone, uint8_t byMask, uint8_t byOn) override
    {
        fans.push_back({byZone, byMask, byOn});
    }
    uint32_t GetMLCConfigStatus(unsigned int nIndex) override
    {
        return nIndex < mlc.size() ? mlc[nIndex] : 255;
    }
    bool IsLinkUp() override { return linkUp; }
    bool IsStaticAddress() override { return staticAddress; }
    uint32_t GetCurrentAddress() override { return address; }
    bool IsAddressObtained() override { return obtained; }
    bool IsDhcpFailed() override { return dhcpFailed; }
    const char* GetHostName() override { return hostName.c_str(); }
    bool IsAuthenticationOn() override { return authentication; }
    uint8_t GetSoftwareAddress() override { return softwareAddress; }
    const CCommEntry* GetPortEntry(int nIndex) override
    {
        return nIndex >= 0 && static_cast<size_t>(nIndex) < ports.size() ? &ports[static_cast<size_t>(nIndex)]
                                                                         : nullptr;
    }
    bool IsModemFailed() override { return modemFailed; }
    void WriteServiceConsole(const char* pszText) override { console.push_back(pszText); }
    uint8_t GetClockSource() override { return clockSource; }
    uint8_t GetEffectiveClockSource() override { return effectiveSource; }
    uint8_t GetLineFrequency() override { return lineFrequency; }

    std::map<std::pair<unsigned, unsigned>, uint32_t> zentrion;
    std::map<std::pair<unsigned, unsigned>, uint32_t> link;
    struct Fan
    {
        uint8_t zone, mask, on;
    };
    std::vector<Fan> fans;
    std::vector<uint32_t> mlc;
    bool linkUp = true;
    bool staticAddress = true;
    uint32_t address = 0x0A000109; // 10.0.1.9
    bool obtained = false;
    bool dhcpFailed = false;
    std::string hostName = "SIGN7";
    bool authentication = false;
    uint8_t softwareAddress = 0;
    std::vector<CCommEntry> ports;
    bool modemFailed = false;
    std::vector<std::string> console;
    uint8_t clockSource = 1;
    uint8_t effectiveSource = 1;
    uint8_t lineFrequency = 50;
};

class FullBrightness : public CDisplayServices
{
  public:
    uint8_t GetSignBrightness() override { return 100; }
};

// A display whose protected parts the tests reach.
class TestDisplay : public CFynDisplay
{
  public:
    using CDisplay::SetFrameReady;
};

class ScreensTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        txhost::reset_for_tests();
        m_monitor.stdout_writer = [this](const char* data, size_t length) { m_console.append(data, length); };
        ASSERT_TRUE(m_scratch.Start(m_monitor, "signfw-screens", "state"));
        board::Settings settings;
        settings.state_dir = m_monitor.state_dir;
        settings.serial.ptys = false;
        board::start(settings);
        tx_byte_pool_create(&g_BytePool, "byte pool 0", txhost::first_free_memory(), BYTE_POOL_SIZE);
        InitBuffers();
        txhost::start_scheduler();
        // The patterns' counters and the EDID check live as long as the program: every case
        // starts with them as the program does.
        g_TestPatternState = {};
        g_bEdidVerify = 1;
        display = std::make_unique<TestDisplay>();
        display->SetDisplayServices(&services);
        display->SetScreenServices(&screens);
    }

    void TearDown() override
    {
        display.reset();
        board::stop();
        m_scratch.Stop();
        txhost::reset_for_tests();
    }

    // Configures the display as the boot thread does.
    void Configure(int height, int width, uint8_t bpp)
    {
        display->Configure(nullptr, height, width, bpp, 250, 8, 16, &g_ConfigFile.m_Config.m_TurvoConfig,
                           &g_ConfigFile.m_Config.m_Sarnik4Config);
        g_ConfigFile.m_Config.m_byBitsPerPixel = bpp;
        tx_event_flags_create(&display->m_EventFlags, "DISPLAY_EVENT_FLAGS");
    }

    // Firmware work that waits on kernel objects, in a kernel thread.
    static bool InThread(const std::function<void()>& job)
    {
        return testsupport::RunInThread(job, 1000000, {"screens test", 20, false});
    }

    // Whether the display set frame ready since the last look (and clears it).
    bool TakeFrameReady()
    {
        ULONG actual = 0;
        return tx_event_flags_get(&display->m_EventFlags, DISPLAY_EVENT_FRAME_READY, TX_AND_CLEAR, &actual,
                                  TX_NO_WAIT) == TX_SUCCESS;
    }

    // The pixel values of an image, row by row (bytes low first).
    static std::vector<std::vector<uint32_t>> Values(const CImage& image)
    {
        std::vector<std::vector<uint32_t>> rows;
        for (int y = 0; y < image.m_wHeight; y++)
        {
            std::vector<uint32_t> row;
            for (int x = 0; x < image.m_wWidth; x++)
            {
                const uint8_t* p =
                    image.m_pData + (static_cast<size_t>(y) * image.m_wWidth + x) * image.m_byBytesPerPixel;
                uint32_t v = 0;
                for (int k = 0; k < image.m_byBytesPerPixel; k++)
                    v |= static_cast<uint32_t>(p[k]) << (8 * k);
                row.push_back(v);
            }
            rows.push_back(row);
        }
        return rows;
    }

    // The image as rows of "#" (not 0) and ".".
    static std::vector<std::string> Lit(const CImage& image)
    {
        std::vector<std::string> rows;
        for (const auto& row : Values(image))
        {
            std::string text;
            for (uint32_t v : row)
                text += v != 0 ? '#' : '.';
            rows.push_back(text);
        }
        return rows;
    }

    static std::vector<std::string> Oracle(const std::vector<std::string>& args)
    {
        return testsupport::RunPython("unit/screens/screens_oracle.py", args);
    }

    FullBrightness services;
    FakeScreens screens;
    std::unique_ptr<TestDisplay> display;
    std::string m_console;
    MonitorSettings m_monitor;
    testsupport::ScratchMonitor m_scratch;
};

} // namespace screens
