// The board-control registers' entry points for the rest of the board layer.
#pragma once

#include "board.h"

namespace board
{

constexpr uint32_t kBoardControlBase = 0xF0200000u;
constexpr uint32_t kBoardIdAddress = 0xF0000000u;

void board_control_start(const Settings& settings);
void board_control_stop();
uint16_t cs3_read();
void cs3_write(uint16_t value);
uint16_t* cs3_pointer();

} // namespace board
