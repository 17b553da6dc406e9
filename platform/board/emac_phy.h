// The Ethernet controller's registers (32-bit, at 0xEF600800) as far as the PHY access and the
// controller's soft reset need them, and the PHY at management address 1 behind the station
// management register. The PHY answers with its link up at 100 Mbit/s full duplex unless a
// test says otherwise.
#pragma once

#include "board.h"

#include <cstdint>

namespace board
{

constexpr uint32_t kEmacBase = 0xEF600800u;
constexpr uint32_t kEmacMr0 = kEmacBase + 0x00;   // mode register 0 (0x20000000: soft reset)
constexpr uint32_t kEmacMr1 = kEmacBase + 0x04;   // mode register 1
constexpr uint32_t kEmacStacr = kEmacBase + 0x5C; // station management control

void emac_phy_start();
void emac_phy_stop();

// How the PHY's management interface behaves.
enum class PhyAccess
{
    Answers,  // every operation completes at once
    NoAnswer, // operations complete with the PHY-error bit: the PHY cannot be read
    Busy,     // the interface never reports an operation complete
    // Hung like Busy until the controller's next soft reset that completes, which brings the
    // interface back (Answers).
    BusyUntilReset,
};
void phy_set_access(PhyAccess access);
// Register 1's link bit.
void phy_set_link(bool up);
// The cable-length code (0-15, tens of metres) in bits 4-7 of register 20.
void phy_set_cable_code(int code);
// The modes the link partner offers in auto-negotiation (register 4 bits: 0x0100 100 full,
// 0x0080 100 half, 0x0040 10 full, 0x0020 10 half); every mode at start.
void phy_set_partner(uint16_t abilities);
// A partner signalling a remote fault: register 1's remote-fault bit and register 5's 0x2000.
void phy_set_remote_fault(bool fault);
// An auto-negotiation that never completes: register 1's complete bit stays clear.
void phy_set_endless_negotiation(bool endless);
// Register 1's jabber bit.
void phy_set_jabber(bool jabber);
// The receive error count in register 21.
void phy_set_receive_errors(uint16_t count);
// A PHY reset that lasts: register 0 shows the reset bit for this many reads after it (0, at
// once, at start).
void phy_set_reset_reads(int reads);
// Auto-negotiation restarts the PHY was given since the start.
int phy_negotiations();
// A controller register as last written (offset from the controller's base).
uint32_t emac_register(uint32_t offset);
// A PHY register as the PHY holds it (0-31).
void phy_set_register(int reg, uint16_t value);
uint16_t phy_register(int reg);
// A soft reset of the controller that never completes: the reset bit stays set.
void emac_set_reset_sticks(bool sticks);
// Soft resets the controller was given since the start.
int emac_soft_resets();

} // namespace board
