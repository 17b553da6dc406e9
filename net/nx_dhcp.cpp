// The DHCP client, first form: the record, its creation and its callback. The client cannot run
// yet, so a start fails and no lease comes.
#include "nx_dhcp.h"

#include <cstring>

namespace
{
// Set by nx_dhcp_set_pool_area, so that creation does not clear the record again.
UCHAR byDHCPClear = 0;

bool Created(const NX_DHCP* dhcp)
{
    return dhcp != nullptr && dhcp->nx_dhcp_id == NX_DHCP_ID;
}
} // namespace

UINT nx_dhcp_set_pool_area(NX_DHCP* dhcp, VOID* area)
{
    if (dhcp == nullptr || area == nullptr)
        return NX_PTR_ERROR;
    memset(dhcp, 0, sizeof *dhcp);
    byDHCPClear = 1;
    dhcp->nx_dhcp_pool_area = area;
    return NX_SUCCESS;
}

UINT nx_dhcp_create(NX_DHCP* dhcp, NX_IP* ip, const CHAR* name)
{
    if (dhcp == nullptr || ip == nullptr || ip->nx_ip_id != NX_IP_ID || Created(dhcp))
        return NX_PTR_ERROR;
    if (!byDHCPClear)
        memset(dhcp, 0, sizeof *dhcp);
    dhcp->nx_dhcp_ip_ptr = ip;
    dhcp->nx_dhcp_name = name;
    dhcp->nx_dhcp_state = NX_DHCP_STATE_INIT;
    dhcp->nx_dhcp_id = NX_DHCP_ID;
    return NX_SUCCESS;
}

UINT nx_dhcp_state_change_notify(NX_DHCP* dhcp, VOID (*callback)(NX_DHCP*, UCHAR))
{
    if (!Created(dhcp))
        return NX_PTR_ERROR;
    dhcp->nx_dhcp_state_change_callback = callback;
    return NX_SUCCESS;
}

UINT nx_dhcp_start(NX_DHCP* dhcp)
{
    if (!Created(dhcp))
        return NX_PTR_ERROR;
    if (dhcp->nx_dhcp_started)
        return NX_DHCP_ALREADY_STARTED;
    return NX_DHCP_ERROR;
}

UINT nx_dhcp_stop(NX_DHCP* dhcp)
{
    if (!Created(dhcp))
        return NX_PTR_ERROR;
    if (!dhcp->nx_dhcp_started)
        return NX_DHCP_NOT_STARTED;
    dhcp->nx_dhcp_started = 0;
    return NX_SUCCESS;
}
