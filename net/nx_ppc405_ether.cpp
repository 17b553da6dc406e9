// The Ethernet driver's interrupt entry. The controller is not brought up yet, so there is
// never a frame to move.
#include "nx_ppc405_ether.h"

TX_SEMAPHORE rec_protect;

int nx_ppc405_ether_ISR(void) { return 0; }
