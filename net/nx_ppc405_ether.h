// The Ethernet controller's driver entry points.
#pragma once

#include "nx_api.h"
#include "tx_api.h"

// The receive-protect semaphore "ENET rec protect" (created by the driver's start-up, which
// comes with the Ethernet work); the system manager's semaphore listing starts at it.
extern TX_SEMAPHORE rec_protect;

// Gives the driver the base of the network memory region, where its descriptors and its own
// packet pool live. Comes before the IP instance is created.
VOID nx_set_packet_pool_address(VOID* pRegion);

// The link driver of the IP instance: initialise, enable and disable the link, report its
// state, take frames to send. Frames are given back at once (the host stack carries the
// traffic); a send, join or leave on a link that is not enabled is refused with status 20.
VOID nx_ppc405_driver(NX_IP_DRIVER* pRequest);

// Interrupt context: services the Ethernet controller and its memory-access layer; 1 when it
// moved frames, else 0.
int nx_ppc405_ether_ISR(void);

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
