// The MAC address hand-over for a build whose Ethernet driver does not take one: the address is
// kept for nobody. A driver that defines nx_set_mac_address replaces this.
#include "nx_api.h"

__attribute__((weak)) VOID nx_set_mac_address(UCHAR*) {}
