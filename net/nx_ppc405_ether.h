// The Ethernet controller's driver entry points.
#pragma once

// Interrupt context: services the Ethernet controller and its memory-access layer; 1 when it
// moved frames, else 0.
int nx_ppc405_ether_ISR(void);
