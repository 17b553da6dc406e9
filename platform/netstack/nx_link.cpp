// The link of a test namespace: the instance's address and default route on its interface,
// and the dynamic ARP list from the interface's neighbour table.
#include "netstack_internal.h"

namespace nxk
{

bool link_set_address(const std::string& ifname, uint32_t old_address, uint32_t old_mask, uint32_t address,
                      uint32_t mask)
{
    return false;
}

bool link_set_gateway(const std::string& ifname, uint32_t gateway) { return false; }

void refresh_arp_list(NX_IP* ip)
{
    ip->nx_ip_arp_dynamic_list = nullptr;
    ip->nx_ip_arp_dynamic_active_count = 0;
}

} // namespace nxk
