// The Ethernet controller's driver entry points.
#pragma once

#include "nx_api.h"
#include "tx_api.h"

// The receive-protect semaphore "ENET rec protect" (created by the driver's start-up, which
// comes with the Ethernet work); the system manager's semaphore listing starts at it.
extern TX_SEMAPHORE rec_protect;

// The link driver of the IP instance: initialise, enable and disable the link, report its
// state, take frames to send. Frames are given back at once (the host stack carries the
// traffic); a send, join or leave on a link that is not enabled is refused with status 20.
VOID nx_ppc405_driver(NX_IP_DRIVER* pRequest);

// Interrupt context: services the Ethernet controller and its memory-access layer; 1 when it
// moved frames, else 0.
int nx_ppc405_ether_ISR(void);

// The PHY's link: positive while the link is up, 0 when it is down, -1 when the PHY cannot be
// read, -2 on an auto-negotiation error, -3 before the link is enabled (least form: the link is
// not enabled yet).
inline int nx_poll_phy(void)
{
    return -3;
}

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
