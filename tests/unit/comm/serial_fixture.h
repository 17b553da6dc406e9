// Shared set-up for the UART driver's tests: a fresh kernel in virtual time, the boot monitor on
// a scratch state folder, the board's models (UARTs fed by the test, no pseudo-terminals) with
// the register record on, and the firmware's external-interrupt dispatcher on its vector.
#pragma once

#include "FynSerialDriver.h"
#include "board.h"
#include "board_bus.h"
#include "monitor.h"
#include "ppc405.h"
#include "register_trace.h"
#include "scratch_monitor.h"
#include "tx_api.h"
#include "tx_host.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// A driver made by a test gives its rings back when it goes (the firmware's drivers live as long
// as the program).
class OwnedDriver : public CFynSerialDriver
{
  public:
    ~OwnedDriver() override
    {
        delete m_pRxRing;
        delete m_pTxRing;
    }
};

class SerialDriverTest : public ::testing::Test
{
  public:
    void SetUp() override
    {
        txhost::reset_for_tests();
        ASSERT_TRUE(scratch.Start(monitor_settings, "serial-driver"));
        board_settings.state_dir = scratch.Dir();
        board_settings.serial.ptys = false;
        board::start(board_settings);
        board::register_trace_enable(true);
        // The firmware's dispatcher, which hands UART bytes to the communications manager's drivers.
        vector_install(0x500, external);
        txhost::start_scheduler();
        ASSERT_EQ(tx_event_flags_create(&flags, const_cast<char*>("RX_EVENT_FLAGS")), TX_SUCCESS);
    }

    void TearDown() override
    {
        board::stop();
        scratch.Stop();
        txhost::reset_for_tests();
    }

    // Whether the receive event was signalled since the last look (and clears it).
    bool TakeRxEvent()
    {
        ULONG actual = 0;
        return tx_event_flags_get(&flags, 0x1, TX_OR_CLEAR, &actual, TX_NO_WAIT) == TX_SUCCESS;
    }

    static std::string Contents(const CRingBuffer* ring)
    {
        std::string out;
        if (ring == nullptr)
            return out;
        for (uint32_t i = 0, at = ring->m_wReadIndex; i < ring->m_wCount; ++i, at = (at + 1) % ring->m_nSize)
            out.push_back(static_cast<char>(ring->m_pData[at]));
        return out;
    }

    testsupport::ScratchMonitor scratch;
    MonitorSettings monitor_settings;
    board::Settings board_settings;
    TX_EVENT_FLAGS_GROUP flags{};
};
