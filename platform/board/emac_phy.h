// The Ethernet controller (32-bit registers at 0xEF600800), its memory-access layer (MAL, on
// device-control registers, with one transmit and one receive channel walking descriptor rings
// in memory), the chip-control register CPC0_ECR, and the PHY at management address 1 behind
// the station management register. The PHY answers with its link up at 100 Mbit/s full duplex
// unless a test says otherwise. Sent frames go to a capture file (pcap) when one is set; frames
// a test injects enter the receive ring.
#pragma once

#include "board.h"

#include <cstdint>
#include <string>
#include <vector>

namespace board
{

constexpr uint32_t kEmacBase = 0xEF600800u;
constexpr uint32_t kEmacMr0 = kEmacBase + 0x00;   // mode register 0 (0x20000000: soft reset)
constexpr uint32_t kEmacMr1 = kEmacBase + 0x04;   // mode register 1
constexpr uint32_t kEmacStacr = kEmacBase + 0x5C; // station management control

// Device-control registers of the memory-access layer and the chip control.
constexpr uint32_t kMalCfg = 0x180;
constexpr uint32_t kMalEsr = 0x181;
constexpr uint32_t kMalIer = 0x182;
constexpr uint32_t kMalTxCasr = 0x184;
constexpr uint32_t kMalTxCarr = 0x185;
constexpr uint32_t kMalTxEobisr = 0x186;
constexpr uint32_t kMalTxDeir = 0x187;
constexpr uint32_t kMalRxCasr = 0x190;
constexpr uint32_t kMalRxCarr = 0x191;
constexpr uint32_t kMalRxEobisr = 0x192;
constexpr uint32_t kMalRxDeir = 0x193;
constexpr uint32_t kMalTxCtp0r = 0x1A0;
constexpr uint32_t kMalRxCtp0r = 0x1C0;
constexpr uint32_t kMalRcbs0 = 0x1E0;
constexpr uint32_t kMalFirst = kMalCfg;
constexpr uint32_t kMalLast = kMalRcbs0;
constexpr uint32_t kCpc0Ecr = 0xAA;

// Interrupt-controller sources of the Ethernet controller and its memory-access layer.
constexpr uint32_t kIrqMalError = 0x00200000u;
constexpr uint32_t kIrqMalTxEob = 0x00100000u;
constexpr uint32_t kIrqMalRxEob = 0x00080000u;
constexpr uint32_t kIrqMalTxDescriptor = 0x00040000u;
constexpr uint32_t kIrqMalRxDescriptor = 0x00020000u;
constexpr uint32_t kIrqEmac = 0x00010000u;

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

// --- Frames ---------------------------------------------------------------------------------
// Every frame the controller sends is appended to this pcap file (Ethernet link type), with
// the padding the controller adds to short frames; "" (at start) stops capturing.
void emac_set_capture(const std::string& path);
// Frames sent so far, as they left (padded), taken out of the model's record.
std::vector<std::vector<uint8_t>> emac_take_sent();
// While held, a frame handed to the transmit channel stays in its descriptor (the wire is
// busy); releasing sends it.
void emac_hold_transmit(bool hold);
// A frame arriving on the wire: it enters the receive ring when receive is enabled, its
// destination passes the address filter and a descriptor is free; `status` is or-ed into the
// descriptor's status bits (a receive error). False when the frame was not taken.
bool emac_receive(const std::vector<uint8_t>& frame, uint16_t status = 0);
// Frames the controller dropped because the receive ring had no free descriptor.
int emac_receive_overruns();
// Error reports of the hardware: bits of the controller's interrupt status, and a MAL error
// status (0x80000000 valid, channel in bits 25-29, 0x40000000 receive, error bits
// 0x001E0000, bus error 0x00010000); each raises its interrupt.
void emac_raise_status(uint32_t bits);
void mal_raise_error(uint32_t esr);
// A MAL device-control register as it holds it.
uint32_t mal_register(uint32_t reg);
uint32_t cpc0_ecr();

} // namespace board
