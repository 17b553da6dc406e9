// The display logic (16-bit registers at 0xF0400000) with its frame memory and the programmable
// logic device that the boot monitor loads: the host side of the model, for the board's
// start-up and for tests.
#pragma once

#include "board.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace board
{

constexpr uint32_t kDisplayLogicBase = 0xF0400000u;

// One frame as the display logic decoded it from a frame transfer.
struct DisplayFrame
{
    int port = 0; // 0 the whole display, 1 and 2 the two sign sections
    int width = 0;
    int height = 0;
    int code = 0; // memory-map code it was decoded by
    int bytes_per_pixel = 1;
    std::vector<uint8_t> pixels; // row-major values as the firmware held them (see below)
    std::vector<uint8_t> rgb;    // the picture, 3 bytes per pixel (red, green, blue)
    // The picture before the module link's translation table moved its pixels (the whole
    // display's frames; the same as rgb without a table).
    std::vector<uint8_t> source_rgb;
    uint64_t tick = 0;           // kernel tick at which the transfer ended
    int brightness = 0;          // the control register's brightness byte when it was shown
};
// pixels: interleaved layouts give the frame's one-byte pixels back; the linear layout gives the
// bytes each pixel had in frame memory (three bytes blue, green, red for expanded depths and
// 24-bit frames; the firmware's own bytes for depths it copies unchanged).

void display_logic_start(const Settings& settings);
void display_logic_stop();
// Writes the newest frame.png if it is still due (force: now). Returns false (a poller).
bool display_logic_flush(bool force);

// The boot monitor loaded a logic image (mon_progepld): its revision and refresh code come from
// the image.
void display_logic_program(const std::string& name, const uint8_t* data, size_t length);
// A processor I/O pin changed (pin 18 of port 0 strobes the frame DMA).
void display_logic_pin(int port, int bit, bool level);

// Tests and the host program.
void display_set_memory_map(uint8_t codes); // low byte of the status register
// Bits per pixel of the frames of a port, for the picture of one-byte pixels (0: taken from
// the display type bit 0x10, else grey levels).
void display_set_depth(int port, int bits_per_pixel);
std::optional<DisplayFrame> display_frame(int port); // the newest decoded frame of a port
uint32_t display_frames_received(int port);
uint32_t display_transfers_not_decoded();
std::vector<uint8_t> display_config_block(); // the last block on DMA channel 1
uint16_t display_register(uint32_t offset);
int display_pin_strobes(); // rising edges of pin 18 of port 0
// Calibration: frames that arrived while the logic was in its calibration mode (2x14 frame type
// 255) for a face (the lowest bit of the face-calibration register, 0-3), and the frame memory of
// the last one, as the logic takes it for that face's calibration data.
uint32_t display_calibration_frames(int face);
std::vector<uint8_t> display_calibration_data(int face);

} // namespace board
