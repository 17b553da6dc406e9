// Host side of the board: starting the device models, the interfaces device models implement,
// and the knobs tests and the host program turn (serial ports, sensors, power failure).
// Firmware code never includes this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace hostdisk
{
class DiskFiles;
}

namespace board
{

// Interrupt-controller source bits.
constexpr uint32_t kIrqUart0 = 0x80000000u;
constexpr uint32_t kIrqUart1 = 0x40000000u;
constexpr uint32_t kIrqSdDma = 0x01000000u;
constexpr uint32_t kIrqMainsClock = 0x40u;
constexpr uint32_t kIrqPowerFail = 0x10u;
constexpr uint32_t kIrqCan = 0x4u;
constexpr uint32_t kIrqFrequency = 0x2u;

// Kernel interrupt vector on which the interrupt controller signals the external interrupt.
constexpr unsigned kExternalVector = 0;

// A memory-mapped device: offsets are relative to the window's base; width is 1, 2 or 4 bytes.
class Device
{
public:
    virtual ~Device() = default;
    virtual uint32_t read(uint32_t offset, int width) = 0;
    virtual void write(uint32_t offset, uint32_t value, int width) = 0;
    // 32-bit writes of count big-endian words of memory into one register, in order; a model
    // with a data port takes them at once.
    virtual void write_words(uint32_t offset, const uint8_t* words, uint32_t count)
    {
        for (uint32_t i = 0; i < count; ++i, words += 4)
            write(offset,
                  static_cast<uint32_t>(words[0]) << 24 | static_cast<uint32_t>(words[1]) << 16 |
                      static_cast<uint32_t>(words[2]) << 8 | words[3],
                  4);
    }
};

// A device on device-control registers.
class DcrDevice
{
public:
    virtual ~DcrDevice() = default;
    virtual uint32_t read_dcr(uint32_t reg) = 0;
    virtual void write_dcr(uint32_t reg, uint32_t value) = 0;
};

void map_window(uint32_t base, uint32_t size, Device* device);
void map_dcr(uint32_t first, uint32_t last, DcrDevice* device);

// The interrupt controller. A level source stays pending while its level is high; a pulse is
// latched until acknowledged.
void irq_set_level(uint32_t source, bool high);
void irq_pulse(uint32_t source);
uint32_t irq_enabled_mask();

// Called in interrupt context at every tick; needs_every_tick keeps virtual time from jumping.
void on_tick(std::function<void()> work, std::function<bool()> needs_every_tick = nullptr);

struct SerialSettings
{
    // Make a pseudo-terminal for each UART (clients connect to its slave side). Off in tests
    // that feed the UARTs through serial_input() instead.
    bool ptys = true;
    // Where links named "uart0" and "uart1" to the pseudo-terminals are made (empty: none).
    std::string link_dir;
    // Keep what the firmware sends on each UART (its first megabyte, until taken) for
    // serial_take_output. The program turns it off: nothing there takes it, and a busy port
    // would hold a megabyte for good.
    bool record_output = true;
};

struct Settings
{
    SerialSettings serial;
    uint8_t board_id = 0;        // byte at 0xF0000000
    uint16_t board_identity = 0; // 0xF0200004
    int mains_hz = 0;            // line frequency seen by the counter: 0, 50 or 60
    // Display logic: the newest frame goes to "frame.png" in state_dir, and every new frame to
    // frames_dir (empty: none); the status register's memory-map codes (0: linear).
    std::string state_dir;
    std::string frames_dir;
    uint8_t display_memory_map = 0;
    bool link_logic_present = true; // the fourth-generation module-link logic answers 0x5A
    // SD card: its image (empty: "sdcard.img" in state_dir; no card when both are empty), the
    // size in MB (2^20 bytes) of an image made new, and whether a card is in at start.
    std::string card_image;
    uint32_t card_mb = 512;
    bool card_present = true;
    // The file calls on the card image (none: the host's own); a test's disk model outlives the
    // board.
    hostdisk::DiskFiles* card_files = nullptr;
    // The file calls on the state folder's files the models keep (the link nodes' boot state;
    // none: the host's own).
    hostdisk::DiskFiles* state_files = nullptr;
};

// Builds the device models and hooks them to the kernel and the monitor. Call once, after the
// monitor started and before the firmware runs (again after txhost::reset_for_tests).
void start(const Settings& settings);
// Forgets the models (in-process tests).
void stop();
// Writes what the models keep for later (the newest frame.png), as the program stops.
void flush_files();

// Serial ports.
std::string serial_pty_name(int uart); // the slave's path, empty when none
// Bytes arriving on a UART's receive line (as from its pseudo-terminal).
void serial_input(int uart, const uint8_t* data, size_t length);
// Bytes the firmware sent on a UART so far, taken out of the model's record (empty while the
// serial settings keep none).
std::string serial_take_output(int uart);
void serial_set_carrier(int uart, bool present);
// The UART's line rate: the one it was last set to, or the one it came up at.
long serial_baud(int uart);

// Board registers that tests read or set.
uint16_t cs3_value();
void set_light_sensor(uint16_t value);
void set_mains_hz(int hz);
int logic_resets(); // writes of 0xBEEF to the logic-reset register
void raise_power_failure();

} // namespace board
