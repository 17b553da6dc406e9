// The Ethernet controller's driver entry points.
#pragma once

#include "nx_api.h"
#include "tx_api.h"

// The driver record's lock "ENET rec protect" (count 1, always taken without waiting); the
// system manager's semaphore listing starts at it.
extern TX_SEMAPHORE rec_protect;

// Gives the driver the base of the network memory region: its packet pool takes the first
// 82,368 bytes, the transmit descriptor lies at +82,368 and the 40 receive descriptors at
// +82,400. Comes before the IP instance is created; without it the driver uses a region of its
// own.
VOID nx_set_packet_pool_address(VOID* pRegion);
// The MAC address (6 bytes) the next initialisation gives the controller and the instance.
VOID nx_set_mac_address(const UCHAR* pbyAddress);

// The link driver of the IP instance on the Ethernet controller: initialise, enable and
// disable the link, send IP, ARP and RARP frames, open and close multicast reception, report
// the link. Status 0, or 20 (link not enabled), 21 (already enabled), 67 (the driver failed),
// 68 (unknown request). Runs with external interrupts disabled.
VOID nx_ppc405_driver(NX_IP_DRIVER* pRequest);

// Interrupt context: called by the external-interrupt dispatcher with the interrupt
// controller's status. Finishes transmissions, hands received frames to the stack, repairs the
// rings after memory-access errors and counts the errors the hardware reports; 1 when a
// transmit or receive completion was among its sources, else 0.
int nx_ppc405_ether_ISR(ULONG dwStatus);

// Error counters of the controller, its memory-access layer and the driver's receive path
// (one count per reported error bit), shown by the network self-test.
extern ULONG g_emacIsr_Overrun, g_emacIsr_PausePacket, g_emacIsr_BadPacket, g_emacIsr_RuntPacket,
    g_emacIsr_ShortEvent, g_emacIsr_AlignmentError, g_emacIsr_BadFCS, g_emacIsr_PacketTooLongError,
    g_emacIsr_OutOfRangeError, g_emacIsr_InRangeError;
extern ULONG g_emacIsr_DeadBitDependentMode, g_emacIsr_DeadBit0, g_emacIsr_SQEError0, g_emacIsr_TransmitError0,
    g_emacIsr_DeadBit1, g_emacIsr_SQEError1, g_emacIsr_TransmitError1, g_emacIsr_MMAOperationSucceeded,
    g_emacIsr_MMAOperationFailed;
extern ULONG g_txBadFCS, g_txBadPreviousPacket, g_txLossOfCarrierSense, g_txExcessiveDeferral,
    g_txExcessiveCollisions, g_txLateCollision, g_txMultipleCollision, g_txSingleCollision, g_txUnderrun,
    g_txSignalQualityError;
extern ULONG g_rxOverrunError, g_rxPausePacket, g_rxBadPacket, g_rxRuntPacket, g_rxShortEvent,
    g_rxAlignmentError, g_rxBadFCS, g_rxPacketTooLong, g_rxOutOfRangeError, g_rxInRangeError;
extern ULONG g_rxOverMTU, g_rxDroppedPacket;
extern ULONG g_malISR_plb, g_malISR_Serr_rx, g_malISR_Serr_tx, g_malISR_txde, g_malISR_rxde;

// Resets the PHY and auto-negotiates from the requested codes; the resolved codes come back
// through the pointers. 0 (also when the negotiation ran out of polls), negative on failure.
int phy_negotiate_link(ULONG* pdwSpeed, ULONG* pdwDuplex);

// 67 until the driver's first enable request succeeded, then 0.
extern UCHAR gbyEnetEnabled;

// Counters of the link watch: polls that saw the partner's remote fault or the PHY's jabber,
// and the PHY's receive error count as last read.
extern ULONG g_phyRemoteFault;
extern ULONG g_phyJabberDetect;
extern ULONG g_phyReceiveErrorCounter;

// The link watch: -3 while the link driver is not enabled (nothing is read), -1 when the PHY
// cannot be read, -2 when a renegotiation failed, 0 link down, 1 link up. A link that comes up
// is negotiated and the controller configured before 1 is reported.
int nx_poll_phy(void);

// Speed codes: 100 automatic, 101 100 Mbit/s, 102 10 Mbit/s. Duplex codes: 100 automatic, 20
// full, 10 half. Stores the wishes for the next negotiation (102 and 10 at start).
void nx_set_speed(ULONG dwSpeed, ULONG dwDuplex);
// Resets the PHY and auto-negotiates from the stored wishes, then writes the resolved mode into
// the controller: 0, 1 when the negotiation ran out of polls (the mode is still written), a
// negative value on failure (the controller's mode is left alone). Switches the watchdog off
// meanwhile.
int nx_negotiate_link_speed_and_configure(void);
// Writes the controller's mode register 1 for a speed and a duplex code.
void emac_set_mode(ULONG dwSpeed, ULONG dwDuplex);
// Resets the PHY and waits up to 100 ticks for it to leave reset: 0 when it did, else -1.
int nx_reset_phy(void);
// Writes a PHY register: 0; -1 when the management interface fails.
int nx_wr_dp83843(int nRegister, unsigned short wValue);

// PHY management (the PHY at management address 1). Reads a PHY register into *pwValue: 0; -1
// when the management interface stays busy, -2 when the read does not complete, -3 when the PHY
// reports an error.
int nx_rd_dp83843(int nRegister, unsigned short* pwValue);
// The link bit of the PHY's status register: 4 up, 0 down; the negative read status when the
// PHY cannot be read.
int nx_get_phy_link_status(void);
// 101 at 100 Mbit/s, 102 at 10 Mbit/s; -1 when the PHY cannot be read.
int nx_get_phy_speed(void);
// 20 full duplex, 10 half duplex; -1 when the PHY cannot be read.
int nx_get_phy_duplex(void);
// The PHY's cable-length code 0-15, in units of 10 m; -1 when the PHY cannot be read.
int nx_get_phy_estimated_cable_length(void);
// Soft-resets the Ethernet controller and waits up to 100 ticks for the reset to complete: 0
// when it did, -1 when it did not. Sleeps, so it runs in a thread.
int nx_reset_emac(void);
