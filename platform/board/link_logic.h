// The fourth-generation module-link logic (32-bit registers at 0xF0500000, the external bus
// controller's bank 6): the host side of the model, for the board's start-up and for tests.
#pragma once

#include "board.h"

#include <array>
#include <cstdint>
#include <vector>

namespace board
{

constexpr uint32_t kLinkLogicBase = 0xF0500000u;
constexpr uint32_t kLinkLogicSize = 0x100000u;
constexpr int kLinkHeaderWords = 28; // words of a module-link packet header as the logic takes them

void link_logic_start(const Settings& settings);
void link_logic_stop();

// Tests.
void link_set_present(bool present); // identity 0x5A in the top byte of register 0x10
uint32_t link_register(uint32_t offset);
// The last complete header the logic took for a port (0-3), and how many it took.
std::array<uint32_t, kLinkHeaderWords> link_header(int port);
int link_headers_received(int port);
int link_bank_swaps();
// Bank 6 of the external bus controller as the firmware set it: configuration and timing.
uint32_t link_bank_configuration();
uint32_t link_bank_timing();

} // namespace board
