// The Ethernet controller's driver entry points.
#pragma once

#include "tx_api.h"

// The receive-protect semaphore "ENET rec protect" (created by the driver's start-up, which
// comes with the Ethernet work); the system manager's semaphore listing starts at it.
extern TX_SEMAPHORE rec_protect;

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
// The PHY's cable-length code, in units of 10 m (least form: 0).
inline int nx_get_phy_estimated_cable_length(void)
{
    return 0;
}
// The PHY's speed: 101 (100 Mbit/s) or 102 (10 Mbit/s), -1 when it cannot be read (least form:
// 100 Mbit/s).
inline int nx_get_phy_speed(void)
{
    return 101;
}
// The PHY's duplex: 20 (full) or 10 (half), -1 when it cannot be read (least form: full).
inline int nx_get_phy_duplex(void)
{
    return 20;
}
