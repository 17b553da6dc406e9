// The memory figures that head STATUS.XML and DIRECTORY.XML: the SD card's size and its room for
// uploads when the card is ready, else the monitor's flash; the free and dead figures are kept with the
// programming protocol, which reports them too.
#pragma once

#include <cstdint>

#define REPORT_FLASH_MEMORY 13631487u   // "mem" without a card
#define REPORT_VOLATILE_MEMORY 3892508u // "vmem"

struct REPORT_MEMORY
{
    uint8_t bCardReady; // the card's figures were asked
    uint8_t bMemKnown;  // dwMem holds a size (not when the card's free space could not be read)
    uint32_t dwMem;     // "mem"
    uint32_t dwFree;    // "fmem": available plus dead (what an upload finds on the card or in the flash)
    uint32_t dwDead;    // "dmem"
    int32_t nVolatile;  // "vfmem": what a "VOLATILE\" upload finds (flash_room.h)
};

// Fills the figures: with a ready card the card's size and the room an upload finds on it now
// (card_room.h: its free bytes less the room the controller keeps for its own files; stored as
// the protocol's available figure, 0 dead); without, the room an upload finds in the flash now
// (flash_room.h), as the part its erased room gives (available) and the rest that deleted files'
// space gives (dead). Returns 1, or 0 when the card is ready and its free space could not be read
// (the stored figures are then given, without "mem").
int report_memory_figures(REPORT_MEMORY* pMemory);
