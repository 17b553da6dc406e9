// The fourth-generation module-link logic (32-bit registers at 0xF0500000, the external bus
// controller's bank 6): the host side of the model, for the board's start-up and for tests.
#pragma once

#include "board.h"

#include <array>
#include <cstdint>
#include <map>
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

// Module-link nodes behind the diagnostic FIFO, keyed by (port, device type, address). A request
// frame (control mode 2) is answered with the command echo, type, address, flags, the request's
// word count, its first data word, two zero words, the data count and the data of the query.
struct LinkNode
{
    std::map<uint32_t, std::vector<uint16_t>> data; // by query id (the request's first data word)
    bool silent = false;      // never answers
    uint32_t delay_ticks = 0; // the answer arrives this many ticks after the request
    uint16_t flags = 0;       // answer word 3: 0x10 read-locked, 0x20 write-locked
    int wrong_word = -1;      // an answer word replaced by wrong_value
    uint16_t wrong_value = 0;
    uint32_t status_bits = 0;  // status bits shown with the answer: 0x02 CRC, 0x08-0x40 health
    size_t total_words = 0;    // the answer padded to this many words (0: as built)
    // Configuration writes: between an unlock and a lock write, an MLC's output module counts
    // (0x9E), pixel lines (0x9F) and ISAC count (0xA3), and a pixel-driver card's values (0x9F),
    // change what its static answer reports; a node that keeps its configuration acknowledges
    // the writes and changes nothing.
    bool keeps_config = false;
    bool unlocked = false;
    // An MLC's node check: its dynamic answers carry a count of them in words 54-55.
    bool node_check = false;
    uint32_t dynamic_answers = 0;
};

// The node protocol's one-byte unlock and lock codes (the firmware sends the same pair).
constexpr uint16_t kNodeUnlockCode = 0xA5;
constexpr uint16_t kNodeLockCode = 0x5A;

// One request frame as the logic took it.
struct LinkRequest
{
    uint64_t tick = 0;
    int port = -1;              // lowest port of the mask, -1 none
    std::vector<uint32_t> words; // the transmit FIFO's words since the last mode 1
};

void link_set_node(int port, uint32_t type, uint32_t address, const LinkNode& node);
void link_clear_nodes();
std::vector<LinkRequest> link_requests(); // every mode-2 frame, oldest first
void link_clear_requests();

// Translation table: the words of the last complete load (control 0x11 ... 0x12) and whether one
// happened; gamma table: the entries of the last complete load (0x0A ... 0x12) and the loads.
std::vector<uint32_t> link_translation();
bool link_translation_loaded();
int link_translation_loads();
std::vector<uint32_t> link_gamma();
int link_gamma_loads();

// The picture the sign shows for a frame of the whole display (3 bytes a pixel, row-major), once
// a translation table is loaded: sign position k shows frame pixel word k (row x width + column)
// when k lies in the range of a port whose output word is enabled (start from the output word,
// end from the reverse word); every other position is dark. Unchanged without a table.
void link_translate_picture(int width, int height, std::vector<uint8_t>& rgb);

} // namespace board
