// The module-link logic's boot buffer (data word 0x54, control 0x58: 1 fill, 3 send, 0 idle) and
// the nodes' firmware loading: a pass is the words filled between a fill and a send; each send
// broadcasts the pass, and the nodes of the image's family (from the Hardware ID's high byte in
// the image header, the pass's first word) take it. Until their boot loader is told the link is
// back (control 0) they run it: their static answers carry a low nibble 0xF in word 10 and the
// load status in word 21. Leaving it after a good load, they report the image's Program Rev in
// word 11. A load cut off before a complete pass leaves them in the boot loader. The nodes' state
// is kept in "link_boot.txt" in the state folder, so it survives a restart.
#pragma once

#include "disk_files.h"

#include <cstdint>
#include <string>
#include <vector>

namespace board
{

constexpr uint32_t kBootPassWords = 0x3FFFE; // words of one complete pass

// Status bits of a node's load (answer word 21 in its boot loader).
constexpr uint16_t kBootHeaderChecksumError = 0x008;
constexpr uint16_t kBootSequenceNotComplete = 0x040;
constexpr uint16_t kBootHardwareTypeFail = 0x080;
constexpr uint16_t kBootDataChecksumFail = 0x200;

// One pass as the logic broadcast it.
struct BootPass
{
    size_t words = 0;    // words filled
    uint32_t crc = 0;    // CRC-32 of the words' bytes, each word low byte first
};

// Every pass sent since the last clear, oldest first; the words of the newest.
std::vector<BootPass> link_boot_passes();
std::vector<uint32_t> link_boot_last_pass();
void link_boot_clear_passes();

// A node's firmware as the model keeps it.
struct NodeFirmware
{
    bool boot_mode = false;   // running its boot loader
    uint16_t status = 0;      // the boot loader's status bits
    uint16_t program_rev = 0; // reported in answer word 11 once loaded (0: the scripted answer)
};
NodeFirmware link_node_firmware(int port, uint32_t type, uint32_t address);
// Status bits the node reports after every load from now on (0: it loads cleanly).
void link_node_boot_fault(int port, uint32_t type, uint32_t address, uint16_t status);

// Device type of the nodes that take an image of this Hardware ID, or -1 for none.
int link_boot_family(uint16_t hardware_id);

// The link logic's model calls these (under the models' lock).
namespace link_boot_hooks
{
struct Key
{
    int port;
    uint32_t type, address;
};
// The nodes' state file is read and written through the file calls given.
void start(const std::string& state_dir, hostdisk::DiskFiles& files);
void stop();
// Whether a write to the register needs the logic's nodes (the first word of an image).
bool needs_nodes(uint32_t offset);
// A write to the boot data or control register; nodes are the nodes the logic has.
void write(uint32_t offset, uint32_t value, const std::vector<Key>& nodes);
// A node's answer (words 0-8 the head, word 8 the data count) as its firmware changes it.
void answer(const Key& node, uint32_t query, std::vector<uint16_t>& words);
} // namespace link_boot_hooks

} // namespace board
