// The SD logic (32-bit registers at 0xF0300000) and the card behind it: the host side of the
// model, for the board's start-up and for tests (card image, removal, injected faults).
#pragma once

#include "board.h"

#include <cstdint>
#include <string>

namespace board
{

constexpr uint32_t kSdLogicBase = 0xF0300000u;
constexpr uint32_t kSdLogicSize = 0x100u;
constexpr uint32_t kSdWriteDmaControl = 0x8B8803E0u; // channel 1 control word of an SD write
constexpr uint32_t kSdLogicRevision = 0x21;          // bits 31..24 of the logic status

void sd_logic_start(const Settings& settings);
void sd_logic_stop();

// The card image a started board uses: Settings::card_image, else "sdcard.img" in the state
// folder, else none.
std::string sd_card_image_path(const Settings& settings);

// Inserts a card backed by an image file; a missing file is made sparse at card_mb MB
// (2^20 bytes). A card larger than 2 GB is refused (standard-capacity cards only). Returns
// an empty string or what went wrong.
std::string sd_logic_insert(const std::string& image_path, uint32_t card_mb);
// Takes the card out (the image stays as it is).
void sd_logic_remove();
bool sd_logic_card_present();
uint64_t sd_logic_card_bytes();

// Faults for tests. Each failing block is reported with a bad CRC and moves no data; a count
// of 0xFFFFFFFF fails every block until cleared with 0.
void sd_logic_fail_reads(uint32_t blocks);
void sd_logic_fail_writes(uint32_t blocks);
void sd_logic_set_sd_support(bool supported); // the logic-status bit "supports SD cards"

// What the logic did, for tests.
struct SdLogicCounters
{
    uint64_t commands = 0;       // commands the card executed
    uint64_t blocks_read = 0;    // sectors moved out of the read FIFO by DMA
    uint64_t blocks_written = 0; // sectors written to the image
    uint64_t runs_queued = 0;    // read-ahead runs taken
    uint64_t cancels = 0;        // writes of 0 to the read-ahead count
    uint64_t resets = 0;
    uint64_t cache_flushes = 0; // flushes of the card's write cache (CMD49), switching it off among them
    uint64_t syncs = 0;         // syncs of the card image that had blocks to put on the host's disk
};
SdLogicCounters sd_logic_counters();
// The last value written to the display-DMA mark (offset 0x6C).
uint32_t sd_logic_display_mark();

} // namespace board
