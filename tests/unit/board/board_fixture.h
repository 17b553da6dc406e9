// Shared set-up for the display-side board model tests: a fresh kernel in virtual time, the
// board's models started on a temporary state folder, the register record on, and helpers
// that start DMA transfers as the firmware does.
#pragma once

#include "board.h"
#include "board_bus.h"
#include "bus_memory.h"
#include "display_logic.h"
#include "dma_controller.h"
#include "file_tools.h"
#include "register_trace.h"
#include "tx_host.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

class BoardModelTest : public ::testing::Test
{
  public:
    void SetUp() override
    {
        txhost::reset_for_tests();
        txhost::set_time_mode(txhost::TimeMode::Virtual);
        txhost::set_external_driver(true);
        dir = testsupport::MakeTempDir("board-model");
        ASSERT_FALSE(dir.empty());
        settings.state_dir = dir;
        settings.serial.ptys = false;
        Start();
    }

    void TearDown() override
    {
        board::stop();
        txhost::reset_for_tests();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    void Start()
    {
        board::stop();
        board::start(settings);
        board::register_trace_enable(true);
        txhost::start_scheduler();
    }

    // Starts a single transfer of the buffer (whole words of it) on a channel, as the firmware's
    // driver does.
    static void StartSingle(int channel, const std::vector<uint8_t>& buffer, uint32_t control = 0x8B8803A0u)
    {
        const uint32_t base = 0x100 + 8u * static_cast<uint32_t>(channel);
        dcr_write(base + 3, bus_address_of(buffer.data(), static_cast<uint32_t>(buffer.size())));
        dcr_write(base + 1, static_cast<uint32_t>(buffer.size() / 4));
        dcr_write(base, control);
    }

    // The display's size as its driver writes it first.
    static void SetDisplaySize(uint16_t height, uint16_t width)
    {
        bus_write16(board::kDisplayLogicBase + 4, height);
        bus_write16(board::kDisplayLogicBase + 2, width);
    }

    std::string dir;
    board::Settings settings;
};
