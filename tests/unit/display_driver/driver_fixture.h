// Shared set-up for the display driver's tests: a fresh kernel in virtual time, the boot monitor
// on a temporary state folder (its console captured), the board's models with the register
// record on, and a driver of its own with a staging buffer of exactly the size the display
// gives it.
#pragma once

#include "DisplayDriver.h"
#include "Managers.h"
#include "board.h"
#include "board_bus.h"
#include "display_logic.h"
#include "dma_controller.h"
#include "file_tools.h"
#include "link_logic.h"
#include "logic_image.h"
#include "mon_services.h"
#include "monitor.h"
#include "register_trace.h"
#include "sd_logic.h"
#include "tx_host.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

class DriverTest : public ::testing::Test
{
  public:
    void SetUp() override
    {
        txhost::reset_for_tests();
        txhost::set_time_mode(txhost::TimeMode::Virtual);
        txhost::set_external_driver(true);
        dir = testsupport::MakeTempDir("display-driver");
        ASSERT_FALSE(dir.empty());
        monitor_settings.state_dir = dir + "/state";
        monitor_settings.stdout_writer = [this](const char* data, size_t length)
        { console.append(data, length); };
        board_settings.state_dir = monitor_settings.state_dir;
        board_settings.serial.ptys = false;
        board_settings.board_identity = 0x0A00; // module type 5 in bits 9-12
        ASSERT_TRUE(monitor_start(monitor_settings));
        monConnect(monitor_entry_point(), nullptr, nullptr);
        board::start(board_settings);
        board::register_trace_enable(true);
        txhost::start_scheduler();
        driver = std::make_unique<CDisplayDriver>();
    }

    void TearDown() override
    {
        driver.reset();
        board::stop();
        monitor_stop();
        txhost::reset_for_tests();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // Configures the driver for a display, with a staging buffer of 3 bytes a pixel and 4.
    int Configure(int height, int width, uint8_t bpp, uint16_t gamma = 250, unsigned long a = 0,
                  unsigned long b = 0)
    {
        staging.assign(static_cast<size_t>(height) * width * 3 + 4, 0xEE);
        return driver->Configure(staging.data(), height, width, bpp, gamma, 0, 0,
                                 &g_ConfigFile.m_Config.m_TurvoConfig, a, b);
    }

    // Stores a logic image of this board's kind with the given revision in flash.
    static void StoreLogic(const char* name, uint8_t revision, bool with_header = true)
    {
        std::vector<uint8_t> image(1000, 0x3C);
        if (with_header)
            logic_image::write_header(image.data(), name, revision, 120);
        ASSERT_EQ(mon_tfsadd(name, nullptr, nullptr, image.data(), static_cast<int>(image.size())), 0);
    }

    // Transfers started on DMA channel 0 in the recorded writes.
    static int FrameTransfers(const std::vector<board::RegisterWrite>& trace)
    {
        int n = 0;
        for (const auto& w : trace)
            if (w.dcr && ((w.address == 0x100 && w.value == 0x8B8803A0u) ||
                          (w.address == 0x123 && (w.value & 0x80000000u) != 0)))
                n++;
        return n;
    }

    std::string dir;
    std::string console;
    MonitorSettings monitor_settings;
    board::Settings board_settings;
    std::unique_ptr<CDisplayDriver> driver;
    std::vector<uint8_t> staging;
};
