// The processor's IIC controller (8-bit registers at 0xEF600500) and the video input chips on its
// bus: the interface receiver, the clock synthesizer, the video decoder, the EDID memory and the
// device at 0x38. The host side of the model, for the board's start-up and for tests.
#pragma once

#include "board.h"

#include <cstdint>
#include <vector>

namespace board
{

constexpr uint32_t kIicBase = 0xEF600500u;

// Bus addresses (8-bit form, direction bit clear).
constexpr uint8_t kIicReceiver = 0x98;
constexpr uint8_t kIicClock = 0x4C;
constexpr uint8_t kIicDecoder = 0x88;
constexpr uint8_t kIicEdid = 0xA0;
constexpr uint8_t kIicStartDevice = 0x38;
constexpr size_t kEdidSize = 128;

// One register write a chip took, in bus order.
struct IicWrite
{
    uint8_t device;
    uint8_t reg;
    uint8_t value;

    bool operator==(const IicWrite&) const = default;
};

// The EDID memory keeps its contents across runs in "edid.bin" of the state folder (when there is
// one); a new memory is blank (every byte 0xFF).
void iic_video_start(const Settings& settings);
void iic_video_stop();

// Tests.
std::vector<IicWrite> iic_writes(); // every register write since the start or the last clear
void iic_clear_writes();
std::vector<uint8_t> iic_start_bytes();            // the bytes the device at 0x38 received
uint8_t iic_register(uint8_t device, uint8_t reg); // a chip's register as it holds it now
std::vector<uint8_t> edid_memory();                // the 128 bytes of the EDID memory
void edid_set_memory(const std::vector<uint8_t>& bytes);
void edid_set_writable(bool writable); // a write-protected memory ignores writes

} // namespace board
