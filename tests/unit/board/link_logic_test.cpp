// The module-link logic model: identity, control shadow, packet headers taken per port through
// the command register, bank swaps, and the bus controller's bank 6.
#include "board_fixture.h"

#include "link_logic.h"

TEST_F(BoardModelTest, LinkLogicTakesHeadersPerPortAndSwapsBanks)
{
    constexpr uint32_t kBase = board::kLinkLogicBase;
    EXPECT_EQ(bus_read32(kBase + 0x10) >> 24, 0x5Au);
    bus_write32(kBase + 0x10, 0x3);
    EXPECT_EQ(bus_read32(kBase + 0x10), 0x5A000003u);
    board::link_set_present(false);
    EXPECT_EQ(bus_read32(kBase + 0x10), 0x00000003u);

    // Ports 0 and 2 together, then a bank swap.
    bus_write32(kBase + 0x50, (0x5u << 16) | 1);
    for (uint32_t i = 0; i < 28; ++i)
        bus_write32(kBase + 0x4C, 100 + i);
    bus_write32(kBase + 0x50, (0x5u << 16) | 2);
    bus_write32(kBase + 0x50, (0x5u << 16) | 4);
    bus_write32(kBase + 0x50, 0);
    EXPECT_EQ(board::link_headers_received(0), 1);
    EXPECT_EQ(board::link_headers_received(1), 0);
    EXPECT_EQ(board::link_headers_received(2), 1);
    EXPECT_EQ(board::link_header(2)[27], 127u);
    EXPECT_EQ(board::link_bank_swaps(), 1);
    // Data outside an open header is not taken.
    bus_write32(kBase + 0x4C, 1);
    bus_write32(kBase + 0x50, (0x1u << 16) | 2);
    EXPECT_EQ(board::link_headers_received(0), 1);

    dcr_write(0x12, 6);
    dcr_write(0x13, 0xF051C000u);
    dcr_write(0x12, 0x16);
    dcr_write(0x13, 0x048D5280u);
    EXPECT_EQ(board::link_bank_configuration(), 0xF051C000u);
    EXPECT_EQ(board::link_bank_timing(), 0x048D5280u);
    dcr_write(0x12, 6);
    EXPECT_EQ(dcr_read(0x13), 0xF051C000u);
}
