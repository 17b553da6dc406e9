// The module FIFO of the Zentrion display model in the module-link logic (offsets 0x70 status,
// 0x74 command, 0x78 response of the 0xF0500000 window) over a grid of 8 rows of 32 module
// positions. Every command word (row bits 31-29, column 28-24, command 23-20) is answered at once
// with a response word of the same position and type, the value in bits 19-0 taken from the
// module there. The status register reads bit 0 while no response waits, bit 1 while the command
// FIFO is held full, bit 3 while the fans of face 0 run; a write with bit 31 empties both FIFOs
// and keeps the fans, any other write sets the fans from its bit 3. Without a grid (none set
// since the board started) no response ever comes and the command FIFO reads full.
#pragma once

#include <cstdint>
#include <string>

namespace board
{

constexpr int kZentrionRows = 8;
constexpr int kZentrionColumns = 32;

struct ZentrionModule
{
    uint8_t id = 0;        // module type 0x60-0x6E; 0 an empty position
    uint8_t checksum = 0;  // memory checksum errors: bits 0-5 red 0, red 1, green 0, green 1,
                           // blue 0, blue 1; bit 6 blank memory
    uint8_t level = 0;     // temperature level 0-15
    uint8_t revision = 1;  // diagnostic revision 0-3 (0 reports only level bits 0 and 1)
};

// The grid is there from the first call on (the firmware then finds modules); signfw
// --link-nodes lays it out from its script's "zentrion" member (link_nodes.h).
void zentrion_set_module(int row, int column, const ZentrionModule& module);
void zentrion_clear_grid();                 // every position empty (the grid stays there)
ZentrionModule zentrion_module(int row, int column);
// Every module present gets this level (a hot or a cool sign).
void zentrion_set_all_levels(uint8_t level);
void zentrion_hold_command_full(bool full);
bool zentrion_fans_on();
uint64_t zentrion_commands(int type); // command words of a type written since the board started

// The link logic's hook.
bool zentrion_register(uint32_t offset);
uint32_t zentrion_read(uint32_t offset);
void zentrion_write(uint32_t offset, uint32_t value);
void zentrion_reset(); // board start: no grid, empty FIFOs, fans off

} // namespace board
